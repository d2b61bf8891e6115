// The compiled evaluation. The schema is turned once into tables of nodes with every
// reference resolved and every keyword read (the stored schema at build time); evaluating a
// value then walks those tables.
// Its verdict is the literal evaluation's on every value: it checks the same conjunction
// of keywords and only skips work whose outcome is already decided (a oneOf alternative
// whose discriminator cannot match, a string length bounded by its byte length).
#include "Norvel2Contract/ContractValidation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractSchemaTables.h"
#include "Norvel2Contract/ContractValidationDetail.h"
#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Platform/Text/UTF16.h"

namespace norvel2::ContractValidation {

using nlohmann::json;

namespace {

// Accepts only a plain run of decimal digits with no sign and no leading zero, at most 19
// characters long: "0" and "42" pass, while "", "007", "-1" and "12a" fail.
bool isDecimalString(std::string_view text) noexcept {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    // A leading zero is allowed only as the whole string, so "0" returns true without the digit
    // loop and "01" returns false.
    if (text[0] == '0') {
        return text.size() == 1;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

using tables::Node;
using tables::none;
using tables::Tables;
using tables::Type;

// Evaluates values against compiled tables. Only a regular expression other than the decimal
// pattern is compiled here, on first use, and kept.
class Evaluator {
public:
    // Keeps a copy of the view, which is only pointers and counts, so the tables it points into
    // must outlive the evaluator.
    explicit Evaluator(const Tables& tables) : t_(tables) {}

    bool evaluate(const json& value) const { return evaluate(t_.root, value); }

private:
    const Node& node(std::uint32_t index) const { return t_.nodes[index]; }
    std::string_view string(tables::Text text) const { return t_.string(text); }
    // Reads the i-th entry of a range within Tables::indexes; there is no bounds check, so the
    // compiled ranges must lie inside the indexes table.
    std::uint32_t index(tables::Range range, std::uint32_t i) const { return t_.indexes[range.begin + i]; }

    // Follows the reference chain to its last node, since a referenced node alone gives the
    // verdict, then checks oneOf, allOf, type, minimum and maximum, const and enum in that order,
    // returning false at the first failure.
    bool evaluate(std::uint32_t start, const json& value) const {
        std::uint32_t at = start;
        while (node(at).reference != none) {
            at = node(at).reference;
        }
        const Node& n = node(at);
        if ((n.flags & tables::hasOneOf) && !oneOfMatches(n, value)) {
            return false;
        }
        if (n.flags & tables::hasAllOf) {
            for (std::uint32_t i = 0; i < n.allOf.count; ++i) {
                if (!evaluate(index(n.allOf, i), value)) {
                    return false;
                }
            }
        }
        // Type::none means the schema has no type keyword, so no type check applies.
        switch (n.type) {
            case Type::none:
                break;
            case Type::object:
                if (!objectMatches(n, value)) {
                    return false;
                }
                break;
            case Type::string:
                if (!stringMatches(at, n, value)) {
                    return false;
                }
                break;
            case Type::array:
                if (!arrayMatches(n, value)) {
                    return false;
                }
                break;
            case Type::boolean:
                if (!value.is_boolean()) {
                    return false;
                }
                break;
            case Type::number:
            case Type::integer:
                if (!numberMatches(n.type, value)) {
                    return false;
                }
                break;
            // An unrecognised type name fails every value, as it does in the literal matchesType.
            case Type::unknown:
                return false;
        }
        // The bounds apply to any numeric value whatever the node's type, and non-numbers skip
        // them: with a minimum of 1, the value 0.5 fails but "x" passes this step.
        const bool hasMinimum = n.flags & tables::hasMinimum;
        const bool hasMaximum = n.flags & tables::hasMaximum;
        if ((hasMinimum || hasMaximum) && value.is_number()) {
            const double number = value.get<double>();
            if ((hasMinimum && number < n.minimum) || (hasMaximum && number > n.maximum)) {
                return false;
            }
        }
        // A constant index of none means the schema has no const keyword.
        if (n.constant != none && !equalsConstant(value, t_.constants[n.constant])) {
            return false;
        }
        // The search stops at the first equal value; an empty enum list leaves found false, so
        // every value fails.
        if (n.flags & tables::hasEnum) {
            bool found = false;
            for (std::uint32_t i = 0; i < n.enumValues.count && !found; ++i) {
                found = equalsConstant(value, t_.constants[index(n.enumValues, i)]);
            }
            if (!found) {
                return false;
            }
        }
        return true;
    }

    // The JSON library's equality with the constant's value.
    bool equalsConstant(const json& value, const tables::Constant& c) const {
        using tables::ConstantKind;
        // Each kind is rebuilt as a json value and compared with the library's ==, which compares
        // numbers by value across integer and floating kinds, so an integer constant 1 equals a
        // parsed 1.0.
        switch (c.kind) {
            case ConstantKind::null:
                return value == json(nullptr);
            case ConstantKind::boolean:
                return value == json(c.boolean);
            case ConstantKind::integer:
                return value == json(c.integer);
            case ConstantKind::unsignedInteger:
                return value == json(c.unsignedInteger);
            case ConstantKind::floating:
                return value == json(c.floating);
            case ConstantKind::string:
                // Strings are compared directly, without building a json value.
                return value.is_string() && value.get_ref<const std::string&>() == string(c.text);
            case ConstantKind::composite:
                // A composite constant is parsed again from its compact text on every comparison.
                return value == json::parse(string(c.text));
        }
        return false;
    }

    // Binary search over the node's tags, which must be sorted by value. With tags "a" and "c" and
    // key "b", lower_bound stops on "c", which is not equal, so the result is null.
    const tables::Range* taggedAlternatives(const Node& n, std::string_view tag) const {
        const tables::Tag* first = t_.tags + n.tags.begin;
        const tables::Tag* last = first + n.tags.count;
        const tables::Tag* found = std::lower_bound(
            first, last, tag,
            [this](const tables::Tag& entry, std::string_view key) { return string(entry.value) < key; });
        return found != last && string(found->value) == tag ? &found->alternatives : nullptr;
    }

    // Counts matching alternatives and stops once a second one matches, because a count above one
    // already fails. For a discriminated node, only the alternatives tagged with the value's
    // discriminator string are tried, followed by the untagged ones.
    bool oneOfMatches(const Node& n, const json& value) const {
        int count = 0;
        const auto tally = [&](tables::Range alternatives) {
            for (std::uint32_t i = 0; i < alternatives.count; ++i) {
                // The count grows only on a match, and the tally returns as soon as two
                // alternatives have matched.
                if (evaluate(index(alternatives, i), value) && ++count > 1) {
                    return;
                }
            }
        };
        if (!(n.flags & tables::discriminated)) {
            tally(n.oneOf);
            return count == 1;
        }
        // Tagged alternatives are objects that require the discriminator with one of their
        // tags; any other value fails all of them.
        if (value.is_object()) {
            // A missing or non-string discriminator skips every tagged alternative, which could
            // not match anyway, so only the untagged ones decide.
            const auto it = value.find(string(n.discriminator));
            if (it != value.end() && it->is_string()) {
                if (const tables::Range* tagged = taggedAlternatives(n, it->get_ref<const std::string&>())) {
                    tally(*tagged);
                }
            }
        }
        // Untagged alternatives are skipped when two already match. With one match they still run,
        // because a second match would turn the verdict into failure.
        if (count <= 1) {
            tally(n.untagged);
        }
        return count == 1;
    }

    // Linear scan of the node's properties by name; the first equal name wins.
    std::optional<std::uint32_t> property(const Node& n, const std::string& key) const {
        for (std::uint32_t i = n.properties.begin; i < n.properties.begin + n.properties.count; ++i) {
            if (string(t_.properties[i].name) == key) {
                return t_.properties[i].node;
            }
        }
        return std::nullopt;
    }

    // Checks the required keys first, then each member: an unlisted key fails a closed node and is
    // ignored otherwise, and a listed key's value must satisfy its property node. The checks are
    // interleaved, but the verdict is the same conjunction as the literal one.
    bool objectMatches(const Node& n, const json& value) const {
        if (!value.is_object()) {
            return false;
        }
        for (std::uint32_t i = n.required.begin; i < n.required.begin + n.required.count; ++i) {
            if (value.find(string(t_.texts[i])) == value.end()) {
                return false;
            }
        }
        for (const auto& [key, element] : value.items()) {
            const auto found = property(n, key);
            if (!found) {
                if (n.flags & tables::closed) {
                    return false;
                }
                continue;
            }
            if (!evaluate(*found, element)) {
                return false;
            }
        }
        return true;
    }

    // Length bounds count Unicode scalars, and the byte length decides them whenever it can: with
    // a minLength of 2, "é" (two bytes) passes the byte check, but its scalar count of 1 fails.
    bool stringMatches(std::uint32_t at, const Node& n, const json& value) const {
        if (!value.is_string()) {
            return false;
        }
        const std::string& text = value.get_ref<const std::string&>();
        const double bytes = static_cast<double>(text.size());
        // A string never has more scalars than bytes: count only when the bytes do not decide.
        if ((n.flags & tables::hasMinLength) && n.minLength > 0) {
            if (bytes < n.minLength) {
                return false;
            }
            double count = 0;
            // Counting stops as soon as the minimum is reached, so a long string is not scanned to
            // its end.
            for (const char c : text) {
                count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                if (count >= n.minLength) {
                    break;
                }
            }
            if (count < n.minLength) {
                return false;
            }
        }
        // If the byte count is within maxLength, the scalar count is too and is never computed.
        // With a maxLength of 4, "héllo" is 6 bytes long, so its scalars are counted: 5, which
        // fails.
        if ((n.flags & tables::hasMaxLength) && bytes > n.maxLength &&
            static_cast<double>(detail::unicodeScalarCount(text)) > n.maxLength) {
            return false;
        }
        switch (n.pattern) {
            case tables::Pattern::none:
                return true;
            case tables::Pattern::decimal:
                // The decimal pattern is checked by isDecimalString instead of a regular
                // expression.
                return isDecimalString(text);
            case tables::Pattern::regex: {
                const icu::RegexPattern* pattern = regex(at, n);
                if (!pattern) {
                    return false;  // a pattern that does not compile matches nothing
                }
                UErrorCode status = U_ZERO_ERROR;
                const icu::UnicodeString input = toUTF16(text);
                std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
                if (U_FAILURE(status) || !matcher) {
                    return false;
                }
                // find searches anywhere in the input, not just at its start, matching the literal
                // patternFinds.
                const bool found = matcher->find(status);
                return U_SUCCESS(status) && found;
            }
        }
        return false;
    }

    // Caches one compiled pattern per resolved node index under a mutex. A pattern that fails to
    // compile is stored as null, so the failure is remembered and compilation is not tried again.
    const icu::RegexPattern* regex(std::uint32_t at, const Node& n) const {
        std::lock_guard lock(regexLock_);
        auto [it, inserted] = regexes_.try_emplace(at);
        if (inserted) {
            const std::string_view source = string(n.patternText);
            UErrorCode status = U_ZERO_ERROR;
            it->second.reset(icu::RegexPattern::compile(toUTF16(source), 0, status));
            if (U_FAILURE(status)) {
                it->second.reset();
            }
        }
        return it->second.get();
    }

    // A node without an items schema fails every array, as the literal does when items is missing
    // or not an object.
    bool arrayMatches(const Node& n, const json& value) const {
        if (!value.is_array() || n.items == none) {
            return false;
        }
        const double count = static_cast<double>(value.size());
        if (((n.flags & tables::hasMinItems) && count < n.minItems) ||
            ((n.flags & tables::hasMaxItems) && count > n.maxItems)) {
            return false;
        }
        for (const json& element : value) {
            if (!evaluate(n.items, element)) {
                return false;
            }
        }
        return true;
    }

    // Integers from the parser always pass. A float must be finite and, for the integer type,
    // whole: 2.0 passes as an integer and 2.5 fails.
    static bool numberMatches(Type type, const json& value) {
        if (!value.is_number()) {
            return false;
        }
        if (!value.is_number_float()) {
            return true;  // integers are finite and whole
        }
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            return false;
        }
        return type != Type::integer || std::floor(number) == number;
    }

    Tables t_;
    mutable std::mutex regexLock_;
    // Keyed by the index of the node that owns the pattern, so each pattern is compiled at most
    // once per evaluator.
    mutable std::unordered_map<std::uint32_t, std::unique_ptr<icu::RegexPattern>> regexes_;
};

// The stored schema's tables are compiled at build time: nothing is parsed or compiled here.
const Evaluator& compiledSchema() {
    // Built once, on the first call, from the tables generated at build time; C++ guarantees this
    // static is initialised only once even under concurrent first calls.
    static const Evaluator evaluator(tables::storedTables);
    return evaluator;
}

[[noreturn]] void noAlternative() {
    throw ContractError(contractErrorDomain, contractErrorNoAlternative, "no schema alternative matches");
}

}  // namespace

// Compiles the given schema for this call alone; the view points into compiled, which lives until
// the evaluation returns.
bool detail::compiledMatches(const json& value, const json& schema, const json& defs) {
    const tables::CompiledTables compiled(schema, defs);
    return Evaluator(compiled.view()).evaluate(value);
}

// A length equal to maximumFrameBytes is accepted. The message is built the first time a frame is
// too large, then reused.
void checkFrameSize(std::size_t length) {
    if (length <= maximumFrameBytes) return;
    static const std::string text = "frame exceeds " + std::to_string(maximumFrameBytes) + " bytes";
    throw ContractError(contractErrorDomain, contractErrorTooLarge, text);
}

// The size check comes before parsing, so an oversized frame is never parsed; parse errors pass
// through unchanged.
void validate(std::string_view data) {
    checkFrameSize(data.size());
    const json value = parseJSONText(data);
    validateValue(value);
}

// Same steps as validate, but evaluates the parsed value keyword by keyword against the stored
// schema's value.
void validateLiteral(std::string_view data) {
    checkFrameSize(data.size());
    const json value = parseJSONText(data);
    if (!matches(value, ContractSchema::value())) {
        noAlternative();
    }
}

void validateValue(const json& value) {
    if (!conforms(value)) {
        noAlternative();
    }
}

// Uses the shared compiled evaluator, whose regex cache is kept across calls.
bool conforms(const json& value) { return compiledSchema().evaluate(value); }

}  // namespace norvel2::ContractValidation
