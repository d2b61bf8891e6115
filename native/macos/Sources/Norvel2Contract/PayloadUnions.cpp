/*
 * Decodes and encodes two payload fields that may take one of two JSON shapes. Each shape is tried
 * in turn, and decoding fails with typeMismatch when none fits.
 */
#include "Norvel2Contract/PayloadUnions.h"

namespace norvel2 {

PermissionsUnion JSONCodec<PermissionsUnion>::decode(const nlohmann::json& value) {
    // The failure of each alternative is dropped: the caller learns only that neither fits.
    try {
        // The array alternative must be an array and the record alternative an object, so at most
        // one can succeed and the order does not change the result.
        return PermissionsUnion::enumArray(decodeJSON<std::vector<contract::Schema33>>(value));
    } catch (const DecodingError&) {}
    try {
        return PermissionsUnion::permissionsClass(decodeJSON<PermissionsClass>(value));
    } catch (const DecodingError&) {}
    throw DecodingError(DecodingError::Kind::typeMismatch, "Wrong type for PermissionsUnion");
}

nlohmann::json JSONCodec<PermissionsUnion>::encode(const PermissionsUnion& value) {
    if (const auto* kinds = value.asEnumArray()) return encodeJSON(*kinds);
    return encodeJSON(*value.asPermissionsClass());
}

ScreenCapture JSONCodec<ScreenCapture>::decode(const nlohmann::json& value) {
    // A boolean is accepted at once. A string must be a raw value of Schema7, so a string outside
    // the set, or any other type, fails.
    if (value.is_boolean()) return ScreenCapture::bool_(value.get<bool>());
    if (value.is_string()) {
        if (auto state = fromRawValue<contract::Schema7>(value.get_ref<const std::string&>())) {
            return ScreenCapture::enumeration(*state);
        }
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, "Wrong type for ScreenCapture");
}

nlohmann::json JSONCodec<ScreenCapture>::encode(const ScreenCapture& value) {
    if (const auto* able = value.asBool()) return *able;
    return encodeJSON(*value.asEnumeration());
}

}  // namespace norvel2
