#pragma once

// Keys whose form differs between messages. On the wire a union is the bare value of the
// alternative it holds, without a tag; decoding tries the alternatives in order.

#include <variant>
#include <vector>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

// "permissions": the kinds asked for by "RequestPermissions" (a list) or the states
// reported by "HelperState" (an object).
struct PermissionsUnion {
    std::variant<std::vector<contract::Schema33>, PermissionsClass> value;

    static PermissionsUnion enumArray(std::vector<contract::Schema33> kinds) { return {std::move(kinds)}; }
    static PermissionsUnion permissionsClass(PermissionsClass states) { return {std::move(states)}; }

    const std::vector<contract::Schema33>* asEnumArray() const {
        return std::get_if<std::vector<contract::Schema33>>(&value);
    }
    const PermissionsClass* asPermissionsClass() const { return std::get_if<PermissionsClass>(&value); }

    bool operator==(const PermissionsUnion&) const = default;
};

// "screenCapture": the ability announced by "hello" (a boolean) or the permission state of
// "Permissions".
struct ScreenCapture {
    std::variant<bool, contract::Schema7> value;

    static ScreenCapture bool_(bool able) { return {able}; }
    static ScreenCapture enumeration(contract::Schema7 state) { return {state}; }

    const bool* asBool() const { return std::get_if<bool>(&value); }
    const contract::Schema7* asEnumeration() const { return std::get_if<contract::Schema7>(&value); }

    bool operator==(const ScreenCapture&) const = default;
};

template <>
struct JSONCodec<PermissionsUnion> {
    static PermissionsUnion decode(const nlohmann::json& value);
    static nlohmann::json encode(const PermissionsUnion& value);
};

template <>
struct JSONCodec<ScreenCapture> {
    static ScreenCapture decode(const nlohmann::json& value);
    static nlohmann::json encode(const ScreenCapture& value);
};

}  // namespace norvel2
