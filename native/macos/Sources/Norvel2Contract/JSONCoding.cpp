/*
 * Implements the out-of-line parts of the JSON codec: a decoding error that carries a coding path,
 * a text parser that refuses NUL bytes, and the codecs for integers and doubles. A DecodingError
 * is thrown at the failing value with an empty path. Each enclosing record or array catches it,
 * calls prependPath with its key or index and rethrows, so the path grows from the inside out.
 */
#include "Norvel2Contract/JSONCoding.h"

namespace norvel2 {

// The base class is built first, so it copies description before the member initialiser moves it
// away; runtime_error's own message is the bare description, while what() returns what_ with the
// path in front.
DecodingError::DecodingError(Kind kind, std::string description, std::string codingPath)
    : std::runtime_error(description),
      kind_(kind),
      description_(std::move(description)),
      codingPath_(std::move(codingPath)) {
    refreshWhat();
}

// Example: an error at "action" inside element 0 of "shortcuts" becomes "action", then
// "[0].action", then "shortcuts[0].action"; an index joins without a dot and a key joins with one.
void DecodingError::prependPath(std::string_view component) {
    if (codingPath_.empty()) {
        codingPath_ = std::string(component);
    } else if (codingPath_.front() == '[') {
        codingPath_ = std::string(component) + codingPath_;
    } else {
        codingPath_ = std::string(component) + "." + codingPath_;
    }
    refreshWhat();
}

nlohmann::json parseJSONText(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The position passed is one past the NUL's zero-based offset, so the text "1\0" reports
        // 2.
        throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error: NUL byte in JSON text", nullptr);
    }
    return nlohmann::json::parse(text.begin(), text.end());
}

void DecodingError::refreshWhat() { what_ = codingPath_.empty() ? description_ : codingPath_ + ": " + description_; }

namespace coding {

const char* jsonTypeName(const nlohmann::json& value) noexcept { return value.type_name(); }

void throwTypeMismatch(std::string_view expected, const nlohmann::json& value) {
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        "Expected " + std::string(expected) + " but found " + jsonTypeName(value) + " instead.");
}

}  // namespace coding

std::int64_t JSONCodec<std::int64_t>::decode(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto unsignedValue = value.get<std::uint64_t>();
            // Non-negative integers arrive as number_unsigned; 2^63 and above do not fit and fall
            // through to the dataCorrupted throw below.
            if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(unsignedValue);
            }
            break;
        }
        case nlohmann::json::value_t::number_float: {
            // 1.0 and 1e2 are integers; 1.5 and values outside 64 bits are not.
            const double number = value.get<double>();
            constexpr double limit = 9223372036854775808.0;  // 2^63
            // The bounds are half-open: -2^63 converts exactly, while 2^63 is one past the largest
            // int64 and is refused.
            if (std::isfinite(number) && std::trunc(number) == number && number >= -limit && number < limit) {
                return static_cast<std::int64_t>(number);
            }
            break;
        }
        default:
            coding::throwTypeMismatch("integer", value);
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        "Parsed JSON number <" + value.dump() + "> does not fit in a 64-bit integer.");
}

double JSONCodec<double>::decode(const nlohmann::json& value) {
    if (!value.is_number()) coding::throwTypeMismatch("number", value);
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Parsed JSON number is not finite.");
    }
    return number;
}

nlohmann::json JSONCodec<double>::encode(double value) {
    // A non-finite number has no JSON form; the serialiser would quietly write null.
    if (!std::isfinite(value)) throw EncodingError("Unable to encode a non-finite number.");
    // Whole numbers in the exactly representable range are written without a fraction
    // ("1", not "1.0"), as peers are used to.
    constexpr double exact = 9007199254740992.0;  // 2^53
    if (std::trunc(value) == value && value > -exact && value < exact) {
        // Negative zero stays a double so its sign survives; casting it to an integer would write
        // 0.
        if (value == 0.0 && std::signbit(value)) return value;
        // Example: 3.0 becomes int64 3 and is written "3"; 2.5 and 2^60 stay doubles.
        return static_cast<std::int64_t>(value);
    }
    return value;
}

}  // namespace norvel2
