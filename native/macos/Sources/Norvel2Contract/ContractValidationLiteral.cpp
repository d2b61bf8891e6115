// The literal evaluation: every keyword in its fixed order, exactly as the contract
// defines the verdicts. The compiled evaluation must agree with it on every value.
#include <cmath>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/ContractValidationDetail.h"
#include "Norvel2Platform/Text/UTF16.h"

namespace norvel2::ContractValidation {

using nlohmann::json;

namespace {

// Returns null when the schema is not an object or lacks the key, so a non-object schema has no
// keywords and matches every value.
const json* member(const json& schema, const char* key) {
    if (!schema.is_object()) {
        return nullptr;
    }
    const auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
}

// A keyword whose value is not a number is treated as absent.
const json* numberMember(const json& schema, const char* key) {
    const json* m = member(schema, key);
    return m && m->is_number() ? m : nullptr;
}

bool isNumber(const json& value) {
    return value.is_number();  // booleans are a type of their own in nlohmann::json
}

// Compiles the pattern on every call; a pattern that does not compile matches nothing, as in the
// compiled evaluation. find searches anywhere in the text.
bool patternFinds(const std::string& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(toUTF16(pattern), 0, status));
    if (U_FAILURE(status) || !compiled) {
        return false;
    }
    const icu::UnicodeString input = toUTF16(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        return false;
    }
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace

// Both statics are set once, on the first call. The result refers to the stored schema's
// "definitions" object, or to an empty object when that member is missing or not an object.
const json& definitions() {
    static const json empty = json::object();
    static const json& value = [&]() -> const json& {
        const json& schema = ContractSchema::value();
        const json* defs = member(schema, "definitions");
        return defs && defs->is_object() ? *defs : empty;
    }();
    return value;
}

namespace detail {

// Applies the keywords in fixed order and fails at the first one not met. A $ref whose name is
// found gives the whole verdict, so the schema's other keywords are ignored.
bool Literal::matches(const json& value, const json& schema) const {
    if (const json* ref = member(schema, "$ref"); ref && ref->is_string()) {
        const std::string& text = ref->get_ref<const std::string&>();
        // The prefix is dropped unchecked: "#/definitions/Frame" gives "Frame". A reference of 14
        // characters or fewer gives an empty name, and a name not found leaves the $ref ignored.
        const std::string name =
            text.size() > detail::referencePrefixLength ? text.substr(detail::referencePrefixLength) : std::string();
        if (const auto it = definitions.find(name); it != definitions.end()) {
            return matches(value, *it);
        }
    }
    // Every alternative is evaluated with no early stop, and exactly one must match.
    if (const json* oneOf = member(schema, "oneOf"); oneOf && oneOf->is_array()) {
        int count = 0;
        for (const json& alternative : *oneOf) {
            if (matches(value, alternative)) {
                ++count;
            }
        }
        if (count != 1) {
            return false;
        }
    }
    if (const json* allOf = member(schema, "allOf"); allOf && allOf->is_array()) {
        for (const json& part : *allOf) {
            if (!matches(value, part)) {
                return false;
            }
        }
    }
    // A type keyword that is not a string is ignored.
    if (const json* type = member(schema, "type"); type && type->is_string()) {
        if (!matchesType(value, type->get_ref<const std::string&>(), schema)) {
            return false;
        }
    }
    // The bounds apply to any number, whatever the type keyword says.
    if (isNumber(value)) {
        const double number = value.get<double>();
        if (const json* minimum = numberMember(schema, "minimum"); minimum && number < minimum->get<double>()) {
            return false;
        }
        if (const json* maximum = numberMember(schema, "maximum"); maximum && number > maximum->get<double>()) {
            return false;
        }
    }
    // Any JSON value, null included, can be a const and is compared with the library's ==.
    if (const json* constant = member(schema, "const"); constant && !(value == *constant)) {
        return false;
    }
    // An enum that is not an array is ignored; an empty array fails every value.
    if (const json* values = member(schema, "enum"); values && values->is_array()) {
        bool found = false;
        for (const json& candidate : *values) {
            if (value == candidate) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool Literal::matchesType(const json& value, const std::string& type, const json& schema) const {
    if (type == "object") {
        return matchesObject(value, schema);
    }
    if (type == "string") {
        return matchesString(value, schema);
    }
    if (type == "array") {
        // An array needs an object-valued items schema; without one, every array fails.
        const json* items = member(schema, "items");
        if (!value.is_array() || !items || !items->is_object()) {
            return false;
        }
        const double count = static_cast<double>(value.size());
        if (const json* minItems = numberMember(schema, "minItems"); minItems && count < minItems->get<double>()) {
            return false;
        }
        if (const json* maxItems = numberMember(schema, "maxItems"); maxItems && count > maxItems->get<double>()) {
            return false;
        }
        for (const json& element : value) {
            if (!matches(element, *items)) {
                return false;
            }
        }
        return true;
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "number" || type == "integer") {
        return matchesNumber(value, type);
    }
    // Any other type name fails every value.
    return false;
}

bool Literal::matchesObject(const json& value, const json& schema) const {
    if (!value.is_object()) {
        return false;
    }
    // Entries of required that are not strings are skipped.
    if (const json* required = member(schema, "required"); required && required->is_array()) {
        for (const json& key : *required) {
            if (key.is_string() && !value.contains(key.get_ref<const std::string&>())) {
                return false;
            }
        }
    }
    const json* properties = member(schema, "properties");
    if (properties && !properties->is_object()) {
        properties = nullptr;
    }
    // Only a boolean false closes the object. If properties is missing or not an object, every
    // member of a closed object fails, so only an empty object passes.
    if (const json* additional = member(schema, "additionalProperties");
        additional && additional->is_boolean() && !additional->get<bool>()) {
        for (const auto& entry : value.items()) {
            if (!properties || !properties->contains(entry.key())) {
                return false;
            }
        }
    }
    if (properties) {
        for (const auto& entry : value.items()) {
            const auto it = properties->find(entry.key());
            if (it != properties->end() && !matches(entry.value(), *it)) {
                return false;
            }
        }
    }
    return true;
}

bool Literal::matchesString(const json& value, const json& schema) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // Length is counted in Unicode scalars, not bytes: "héllo" has a length of 5.
    const double length = static_cast<double>(detail::unicodeScalarCount(text));
    if (const json* minLength = numberMember(schema, "minLength"); minLength && length < minLength->get<double>()) {
        return false;
    }
    if (const json* maxLength = numberMember(schema, "maxLength"); maxLength && length > maxLength->get<double>()) {
        return false;
    }
    if (const json* pattern = member(schema, "pattern"); pattern && pattern->is_string()) {
        if (!patternFinds(pattern->get_ref<const std::string&>(), text)) {
            return false;
        }
    }
    return true;
}

bool Literal::matchesNumber(const json& value, const std::string& type) {
    if (!isNumber(value)) {
        return false;
    }
    const double number = value.get<double>();
    // Rejects infinite and NaN values before the integer test; an integer is any number equal to
    // its floor, so 3.0 counts.
    if (!std::isfinite(number)) {
        return false;
    }
    if (type == "integer") {
        return std::floor(number) == number;
    }
    return true;
}

}  // namespace detail

// The public wrappers evaluate against the stored schema's definitions.
bool matches(const json& value, const json& schema) { return detail::Literal{definitions()}.matches(value, schema); }

bool matchesType(const json& value, const std::string& type, const json& schema) {
    return detail::Literal{definitions()}.matchesType(value, type, schema);
}

bool matchesObject(const json& value, const json& schema) {
    return detail::Literal{definitions()}.matchesObject(value, schema);
}

bool matchesString(const json& value, const json& schema) { return detail::Literal::matchesString(value, schema); }

// The schema argument is not used; only the value and the type name decide.
bool matchesNumber(const json& value, const std::string& type, const json& /*schema*/) {
    return detail::Literal::matchesNumber(value, type);
}

}  // namespace norvel2::ContractValidation
