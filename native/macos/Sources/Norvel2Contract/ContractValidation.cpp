// The compiled evaluation. The schema is turned once into a graph of nodes with every
// reference resolved and every keyword read; evaluating a value then walks that graph.
// Its verdict is the literal evaluation's on every value: it checks the same conjunction
// of keywords and only skips work whose outcome is already decided (a oneOf alternative
// whose discriminator cannot match, a string length bounded by its byte length).
#include "Norvel2Contract/ContractValidation.h"

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidationDetail.h"

namespace norvel2::ContractValidation {

using nlohmann::json;

namespace {

// The one pattern the schema uses: "0" or 1 to 19 digits without a leading zero, then the
// end of the text.
constexpr std::string_view decimalStringPattern = "^(0|[1-9][0-9]{0,18})(?![\\s\\S])";

bool isDecimalString(std::string_view text) noexcept {
    if (text.empty() || text.size() > 19) {
        return false;
    }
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

enum class Type { none, object, string, array, boolean, number, integer, unknown };

struct Node {
    const Node* reference = nullptr;  // resolved: the verdict is the referenced node's alone

    bool hasOneOf = false;
    std::vector<const Node*> oneOf;
    // When every alternative (or most) requires `discriminator` with a fixed string value,
    // only the alternatives tagged with the value's string can match.
    std::string discriminator;
    std::unordered_map<std::string, std::vector<const Node*>> byTag;
    std::vector<const Node*> untagged;
    bool discriminated = false;

    bool hasAllOf = false;
    std::vector<const Node*> allOf;

    Type type = Type::none;
    std::optional<double> minimum;
    std::optional<double> maximum;
    const json* constant = nullptr;
    bool hasEnum = false;
    std::vector<const json*> enumValues;

    // object
    std::vector<std::string> required;
    bool closed = false;
    std::vector<std::pair<std::string, const Node*>> properties;

    // string
    std::optional<double> minLength;
    std::optional<double> maxLength;
    enum class Pattern { none, decimal, regex, invalid } pattern = Pattern::none;
    std::unique_ptr<icu::RegexPattern> regex;

    // array
    const Node* items = nullptr;
    std::optional<double> minItems;
    std::optional<double> maxItems;

    const Node* property(const std::string& key) const noexcept {
        for (const auto& [name, node] : properties) {
            if (name == key) {
                return node;
            }
        }
        return nullptr;
    }
};

const json* member(const json& schema, const char* key) {
    if (!schema.is_object()) {
        return nullptr;
    }
    const auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
}

std::optional<double> numberMember(const json& schema, const char* key) {
    const json* m = member(schema, key);
    if (m && m->is_number()) {
        return m->get<double>();
    }
    return std::nullopt;
}

class CompiledSchema {
public:
    CompiledSchema(const json& schema, const json& defs) {
        // Create every definition first so references (also cyclic ones) resolve.
        for (const auto& [name, definition] : defs.items()) {
            byName_[name] = &nodes_.emplace_back();
        }
        for (const auto& [name, definition] : defs.items()) {
            fill(*byName_[name], definition);
        }
        root_ = compile(schema);
    }

    bool evaluate(const json& value) const { return evaluate(*root_, value); }

private:
    const Node* compile(const json& schema) {
        Node& node = nodes_.emplace_back();
        fill(node, schema);
        return &node;
    }

    void fill(Node& node, const json& schema) {
        if (const json* ref = member(schema, "$ref"); ref && ref->is_string()) {
            const std::string& text = ref->get_ref<const std::string&>();
            const std::string name = text.size() > detail::referencePrefixLength
                                         ? text.substr(detail::referencePrefixLength)
                                         : std::string();
            if (const auto it = byName_.find(name); it != byName_.end()) {
                node.reference = it->second;
                return;
            }
        }
        if (const json* oneOf = member(schema, "oneOf"); oneOf && oneOf->is_array()) {
            node.hasOneOf = true;
            for (const json& alternative : *oneOf) {
                node.oneOf.push_back(compile(alternative));
            }
        }
        if (const json* allOf = member(schema, "allOf"); allOf && allOf->is_array()) {
            node.hasAllOf = true;
            for (const json& part : *allOf) {
                node.allOf.push_back(compile(part));
            }
        }
        if (const json* type = member(schema, "type"); type && type->is_string()) {
            const std::string& name = type->get_ref<const std::string&>();
            static const std::map<std::string, Type, std::less<>> types = {
                {"object", Type::object},   {"string", Type::string}, {"array", Type::array},
                {"boolean", Type::boolean}, {"number", Type::number}, {"integer", Type::integer}};
            const auto it = types.find(name);
            node.type = it == types.end() ? Type::unknown : it->second;
        }
        node.minimum = numberMember(schema, "minimum");
        node.maximum = numberMember(schema, "maximum");
        node.constant = member(schema, "const");
        if (const json* values = member(schema, "enum"); values && values->is_array()) {
            node.hasEnum = true;
            for (const json& element : *values) {
                node.enumValues.push_back(&element);
            }
        }
        switch (node.type) {
            case Type::object:
                fillObject(node, schema);
                break;
            case Type::string:
                fillString(node, schema);
                break;
            case Type::array:
                if (const json* items = member(schema, "items"); items && items->is_object()) {
                    node.items = compile(*items);
                }
                node.minItems = numberMember(schema, "minItems");
                node.maxItems = numberMember(schema, "maxItems");
                break;
            default:
                break;
        }
        if (node.hasOneOf) {
            chooseDiscriminator(node);
        }
    }

    void fillObject(Node& node, const json& schema) {
        if (const json* required = member(schema, "required"); required && required->is_array()) {
            for (const json& key : *required) {
                if (key.is_string()) {
                    node.required.push_back(key.get<std::string>());
                }
            }
        }
        if (const json* additional = member(schema, "additionalProperties");
            additional && additional->is_boolean() && !additional->get<bool>()) {
            node.closed = true;
        }
        if (const json* properties = member(schema, "properties"); properties && properties->is_object()) {
            for (const auto& [key, subschema] : properties->items()) {
                node.properties.emplace_back(key, compile(subschema));
            }
        }
    }

    static void fillString(Node& node, const json& schema) {
        node.minLength = numberMember(schema, "minLength");
        node.maxLength = numberMember(schema, "maxLength");
        const json* pattern = member(schema, "pattern");
        if (!pattern || !pattern->is_string()) {
            return;
        }
        const std::string& text = pattern->get_ref<const std::string&>();
        if (text == decimalStringPattern) {
            node.pattern = Node::Pattern::decimal;
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        node.regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, status));
        node.pattern = U_SUCCESS(status) && node.regex ? Node::Pattern::regex : Node::Pattern::invalid;
    }

    static const Node* resolved(const Node* node) {
        // A chain of references ends at a node with keywords of its own; a cycle made only
        // of references would never be evaluated to an end by either evaluation anyway.
        for (int depth = 0; node->reference && depth < 64; ++depth) {
            node = node->reference;
        }
        return node->reference ? nullptr : node;
    }

    // The string values the alternative's `key` can hold, or nothing when the alternative
    // does not provably require the key to be one of a fixed set of strings.
    static std::optional<std::vector<std::string>> tags(const Node* alternative, const std::string& key) {
        const Node* node = resolved(alternative);
        if (!node || node->type != Type::object) {
            return std::nullopt;
        }
        bool required = false;
        for (const std::string& name : node->required) {
            required = required || name == key;
        }
        const Node* property = required ? node->property(key) : nullptr;
        property = property ? resolved(property) : nullptr;
        if (!property) {
            return std::nullopt;
        }
        if (property->constant && property->constant->is_string()) {
            return std::vector<std::string>{property->constant->get<std::string>()};
        }
        if (property->hasEnum) {
            std::vector<std::string> values;
            for (const json* element : property->enumValues) {
                if (!element->is_string()) {
                    return std::nullopt;
                }
                values.push_back(element->get<std::string>());
            }
            return values;
        }
        return std::nullopt;
    }

    static void chooseDiscriminator(Node& node) {
        if (node.oneOf.empty()) {
            return;
        }
        const Node* first = resolved(node.oneOf.front());
        if (!first || first->type != Type::object) {
            return;
        }
        std::string best;
        std::size_t bestCount = 0;
        for (const std::string& key : first->required) {
            std::size_t count = 0;
            for (const Node* alternative : node.oneOf) {
                count += tags(alternative, key).has_value();
            }
            if (count > bestCount) {
                best = key;
                bestCount = count;
            }
        }
        if (bestCount == 0) {
            return;
        }
        node.discriminated = true;
        node.discriminator = best;
        for (const Node* alternative : node.oneOf) {
            if (auto values = tags(alternative, best)) {
                for (const std::string& value : *values) {
                    auto& list = node.byTag[value];
                    if (list.empty() || list.back() != alternative) {
                        list.push_back(alternative);
                    }
                }
            } else {
                node.untagged.push_back(alternative);
            }
        }
    }

    bool evaluate(const Node& start, const json& value) const {
        const Node* node = &start;
        while (node->reference) {
            node = node->reference;
        }
        const Node& n = *node;
        if (n.hasOneOf && !oneOfMatches(n, value)) {
            return false;
        }
        if (n.hasAllOf) {
            for (const Node* part : n.allOf) {
                if (!evaluate(*part, value)) {
                    return false;
                }
            }
        }
        switch (n.type) {
            case Type::none:
                break;
            case Type::object:
                if (!objectMatches(n, value)) {
                    return false;
                }
                break;
            case Type::string:
                if (!stringMatches(n, value)) {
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
            case Type::unknown:
                return false;
        }
        if ((n.minimum || n.maximum) && value.is_number()) {
            const double number = value.get<double>();
            if ((n.minimum && number < *n.minimum) || (n.maximum && number > *n.maximum)) {
                return false;
            }
        }
        if (n.constant && !(value == *n.constant)) {
            return false;
        }
        if (n.hasEnum) {
            bool found = false;
            for (const json* candidate : n.enumValues) {
                if (value == *candidate) {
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

    bool oneOfMatches(const Node& n, const json& value) const {
        int count = 0;
        const auto tally = [&](const std::vector<const Node*>& alternatives) {
            for (const Node* alternative : alternatives) {
                if (evaluate(*alternative, value) && ++count > 1) {
                    return;
                }
            }
        };
        if (!n.discriminated) {
            tally(n.oneOf);
            return count == 1;
        }
        // Tagged alternatives are objects that require the discriminator with one of their
        // tags; any other value fails all of them.
        if (value.is_object()) {
            const auto it = value.find(n.discriminator);
            if (it != value.end() && it->is_string()) {
                if (const auto tagged = n.byTag.find(it->get_ref<const std::string&>()); tagged != n.byTag.end()) {
                    tally(tagged->second);
                }
            }
        }
        if (count <= 1) {
            tally(n.untagged);
        }
        return count == 1;
    }

    bool objectMatches(const Node& n, const json& value) const {
        if (!value.is_object()) {
            return false;
        }
        for (const std::string& key : n.required) {
            if (value.find(key) == value.end()) {
                return false;
            }
        }
        for (const auto& [key, element] : value.items()) {
            const Node* property = n.property(key);
            if (!property) {
                if (n.closed) {
                    return false;
                }
                continue;
            }
            if (!evaluate(*property, element)) {
                return false;
            }
        }
        return true;
    }

    static bool stringMatches(const Node& n, const json& value) {
        if (!value.is_string()) {
            return false;
        }
        const std::string& text = value.get_ref<const std::string&>();
        const double bytes = static_cast<double>(text.size());
        // A string never has more scalars than bytes: count only when the bytes do not decide.
        if (n.minLength && *n.minLength > 0) {
            if (bytes < *n.minLength) {
                return false;
            }
            double count = 0;
            for (const char c : text) {
                count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                if (count >= *n.minLength) {
                    break;
                }
            }
            if (count < *n.minLength) {
                return false;
            }
        }
        if (n.maxLength && bytes > *n.maxLength &&
            static_cast<double>(detail::unicodeScalarCount(text)) > *n.maxLength) {
            return false;
        }
        switch (n.pattern) {
            case Node::Pattern::none:
                return true;
            case Node::Pattern::decimal:
                return isDecimalString(text);
            case Node::Pattern::invalid:
                return false;
            case Node::Pattern::regex: {
                UErrorCode status = U_ZERO_ERROR;
                const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
                std::unique_ptr<icu::RegexMatcher> matcher(n.regex->matcher(input, status));
                if (U_FAILURE(status) || !matcher) {
                    return false;
                }
                const bool found = matcher->find(status);
                return U_SUCCESS(status) && found;
            }
        }
        return false;
    }

    bool arrayMatches(const Node& n, const json& value) const {
        if (!value.is_array() || !n.items) {
            return false;
        }
        const double count = static_cast<double>(value.size());
        if ((n.minItems && count < *n.minItems) || (n.maxItems && count > *n.maxItems)) {
            return false;
        }
        for (const json& element : value) {
            if (!evaluate(*n.items, element)) {
                return false;
            }
        }
        return true;
    }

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

    std::deque<Node> nodes_;  // stable addresses
    std::unordered_map<std::string, Node*> byName_;
    const Node* root_ = nullptr;
};

const CompiledSchema& compiledSchema() {
    static const CompiledSchema compiled(ContractSchema::value(), definitions());
    return compiled;
}

void checkSize(std::string_view data) {
    if (data.size() > maximumFrameBytes) {
        throw ContractError(contractErrorDomain, contractErrorTooLarge, "frame exceeds 1048576 bytes");
    }
}

[[noreturn]] void noAlternative() {
    throw ContractError(contractErrorDomain, contractErrorNoAlternative, "no schema alternative matches");
}

}  // namespace

bool detail::compiledMatches(const json& value, const json& schema, const json& defs) {
    return CompiledSchema(schema, defs).evaluate(value);
}

void validate(std::string_view data) {
    checkSize(data);
    const json value = json::parse(data);
    validateValue(value);
}

void validateLiteral(std::string_view data) {
    checkSize(data);
    const json value = json::parse(data);
    if (!matches(value, ContractSchema::value())) {
        noAlternative();
    }
}

void validateValue(const json& value) {
    if (!conforms(value)) {
        noAlternative();
    }
}

bool conforms(const json& value) { return compiledSchema().evaluate(value); }

}  // namespace norvel2::ContractValidation
