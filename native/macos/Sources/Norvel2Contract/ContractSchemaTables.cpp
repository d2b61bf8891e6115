// Compiles a schema into tables. Also built into the build-time generator of the stored
// schema's tables, so it needs nothing but the JSON library.
#include "Norvel2Contract/ContractSchemaTables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

namespace norvel2::ContractValidation::tables {

using nlohmann::json;

namespace {

// Length of "#/definitions/"; a reference drops this many characters unchecked.
constexpr std::size_t referencePrefixLength = 14;

// The one pattern the schema uses: "0" or 1 to 19 digits without a leading zero, then the
// end of the text. The validator checks it without a regular expression.
constexpr std::string_view decimalStringPattern = "^(0|[1-9][0-9]{0,18})(?![\\s\\S])";

// Looks up a keyword in a schema. A schema that is not an object and a missing key both give null,
// so every keyword read below is optional.
const json* member(const json& schema, const char* key) {
    if (!schema.is_object()) {
        return nullptr;
    }
    const auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
}

// Accepts any JSON number, integer or floating, as a double; a keyword of another type counts as
// absent, so its flag stays clear.
std::optional<double> numberMember(const json& schema, const char* key) {
    const json* m = member(schema, key);
    if (m && m->is_number()) {
        return m->get<double>();
    }
    return std::nullopt;
}

// A node with no keywords: every link is none, every number zero and every range empty, so fill
// sets only what the schema states. The values are positional, in Node's member order.
Node emptyNode() {
    return Node{none, Type::none, Pattern::none, 0, 0, 0, 0, 0, 0, 0, none, none, {}, {}, {}, {}, {}, {}, {}, {}, {}};
}

}  // namespace

// Nodes are made and then filled; children are appended while a node is filled, so a node
// is always reached by its index, never by a reference held across a fill.
class Compiler {
public:
    explicit Compiler(CompiledTables& out) : out_(out) {}

    // Pass one reserves a node for each definition and pass two fills them, so a $ref to any
    // definition, including a later one or the definition itself, finds its node. The root is
    // compiled last, after every definition and its children.
    void run(const json& schema, const json& definitions) {
        // Create every definition first so references (also cyclic ones) resolve.
        for (const auto& [name, definition] : definitions.items()) {
            // Definition nodes take the first indexes in the definitions' iteration order; e.g.
            // with definitions A and B, A is node 0, B is node 1, and their children come after.
            byName_[name] = make();
        }
        for (const auto& [name, definition] : definitions.items()) {
            fill(byName_[name], definition);
        }
        out_.root_ = compile(schema);
    }

private:
    Node& node(std::uint32_t index) { return out_.nodes_[index]; }

    // Appends an empty node; its index is its position in nodes_.
    std::uint32_t make() {
        out_.nodes_.push_back(emptyNode());
        return static_cast<std::uint32_t>(out_.nodes_.size() - 1);
    }

    std::uint32_t compile(const json& schema) {
        const std::uint32_t index = make();
        fill(index, schema);
        return index;
    }

    // Interns a string: an equal string already stored returns the same offset and length, so each
    // distinct string appears in text_ once. E.g. a second "command" reuses the first one's Text.
    Text text(const std::string& value) {
        if (const auto it = texts_.find(value); it != texts_.end()) {
            return it->second;
        }
        const Text t{static_cast<std::uint32_t>(out_.text_.size()), static_cast<std::uint32_t>(value.size())};
        out_.text_ += value;
        texts_.emplace(value, t);
        return t;
    }

    // Appends the values as one contiguous block of indexes_ and returns its start and count; an
    // empty list gives a count of zero at the current end.
    Range indexes(const std::vector<std::uint32_t>& values) {
        const Range range{static_cast<std::uint32_t>(out_.indexes_.size()), static_cast<std::uint32_t>(values.size())};
        out_.indexes_.insert(out_.indexes_.end(), values.begin(), values.end());
        return range;
    }

    // Records a const or enum member. Unlike strings, constants are not shared, so each call
    // appends a new entry to constants_.
    std::uint32_t constant(const json& value) {
        Constant c{ConstantKind::null, false, 0, 0, 0, {}};
        switch (value.type()) {
            case json::value_t::boolean:
                c.kind = ConstantKind::boolean;
                c.boolean = value.get<bool>();
                break;
            case json::value_t::number_integer:
                c.kind = ConstantKind::integer;
                c.integer = value.get<std::int64_t>();
                break;
            case json::value_t::number_unsigned:
                c.kind = ConstantKind::unsignedInteger;
                c.unsignedInteger = value.get<std::uint64_t>();
                break;
            case json::value_t::number_float:
                c.kind = ConstantKind::floating;
                c.floating = value.get<double>();
                break;
            case json::value_t::string:
                c.kind = ConstantKind::string;
                c.text = text(value.get<std::string>());
                break;
            case json::value_t::null:
                break;
            // Arrays and objects are kept as their dump() text.
            default:
                c.kind = ConstantKind::composite;
                c.text = text(value.dump());
                break;
        }
        out_.constants_.push_back(c);
        return static_cast<std::uint32_t>(out_.constants_.size() - 1);
    }

    // Fills a node already made at index from the schema's keywords; each child schema gets a node
    // of its own through compile.
    void fill(std::uint32_t index, const json& schema) {
        if (const json* ref = member(schema, "$ref"); ref && ref->is_string()) {
            const std::string& reference = ref->get_ref<const std::string&>();
            // E.g. "#/definitions/Frame" keeps "Frame".
            const std::string name =
                reference.size() > referencePrefixLength ? reference.substr(referencePrefixLength) : std::string();
            // A found name makes the node a pure link, and the return skips every keyword beside
            // $ref. A name with no definition falls through, and the keywords are compiled as
            // usual.
            if (const auto it = byName_.find(name); it != byName_.end()) {
                node(index).reference = it->second;
                return;
            }
        }
        if (const json* oneOf = member(schema, "oneOf"); oneOf && oneOf->is_array()) {
            // Children are compiled first and their indexes appended as one block afterwards,
            // because compiling a child can itself append to indexes_ and would split this node's
            // block.
            std::vector<std::uint32_t> alternatives;
            for (const json& alternative : *oneOf) {
                alternatives.push_back(compile(alternative));
            }
            node(index).flags |= hasOneOf;
            node(index).oneOf = indexes(alternatives);
        }
        if (const json* allOf = member(schema, "allOf"); allOf && allOf->is_array()) {
            std::vector<std::uint32_t> parts;
            for (const json& part : *allOf) {
                parts.push_back(compile(part));
            }
            node(index).flags |= hasAllOf;
            node(index).allOf = indexes(parts);
        }
        // Only a single type name is read: a "type" array leaves Type::none, and an unlisted name
        // gives Type::unknown.
        if (const json* type = member(schema, "type"); type && type->is_string()) {
            static const std::map<std::string, Type, std::less<>> types = {
                {"object", Type::object},   {"string", Type::string}, {"array", Type::array},
                {"boolean", Type::boolean}, {"number", Type::number}, {"integer", Type::integer}};
            const auto it = types.find(type->get_ref<const std::string&>());
            node(index).type = it == types.end() ? Type::unknown : it->second;
        }
        // Flags mark presence, so a bound of 0 differs from no bound.
        if (const auto minimum = numberMember(schema, "minimum")) {
            node(index).flags |= hasMinimum;
            node(index).minimum = *minimum;
        }
        if (const auto maximum = numberMember(schema, "maximum")) {
            node(index).flags |= hasMaximum;
            node(index).maximum = *maximum;
        }
        // Any JSON value, null included, becomes a constant; its presence shows as constant
        // differing from none, not as a flag.
        if (const json* value = member(schema, "const")) {
            const std::uint32_t c = constant(*value);
            node(index).constant = c;
        }
        // An empty enum array still sets hasEnum, with a count of zero.
        if (const json* values = member(schema, "enum"); values && values->is_array()) {
            std::vector<std::uint32_t> constants;
            for (const json& element : *values) {
                constants.push_back(constant(element));
            }
            node(index).flags |= hasEnum;
            node(index).enumValues = indexes(constants);
        }
        // Keywords of one type are read only under that type: "properties" without "type":
        // "object" is ignored, and so are "items" and the item counts outside an array.
        switch (node(index).type) {
            case Type::object:
                fillObject(index, schema);
                break;
            case Type::string:
                fillString(index, schema);
                break;
            case Type::array:
                // Only an object form of items is compiled; an array of item schemas is ignored.
                if (const json* items = member(schema, "items"); items && items->is_object()) {
                    // The child index is taken into a local first, because compile grows nodes_
                    // and would invalidate a reference from node(index) taken earlier.
                    const std::uint32_t child = compile(*items);
                    node(index).items = child;
                }
                if (const auto minItems = numberMember(schema, "minItems")) {
                    node(index).flags |= hasMinItems;
                    node(index).minItems = *minItems;
                }
                if (const auto maxItems = numberMember(schema, "maxItems")) {
                    node(index).flags |= hasMaxItems;
                    node(index).maxItems = *maxItems;
                }
                break;
            default:
                break;
        }
        // Runs last, once this node's alternatives are compiled, because it reads their nodes.
        if (node(index).flags & hasOneOf) {
            chooseDiscriminator(index);
        }
    }

    void fillObject(std::uint32_t index, const json& schema) {
        // Non-string entries are skipped. The names form one block of texts_, which text() never
        // touches, so the block stays contiguous.
        if (const json* required = member(schema, "required"); required && required->is_array()) {
            std::vector<Text> names;
            for (const json& key : *required) {
                if (key.is_string()) {
                    names.push_back(text(key.get<std::string>()));
                }
            }
            node(index).required = {static_cast<std::uint32_t>(out_.texts_.size()),
                                    static_cast<std::uint32_t>(names.size())};
            out_.texts_.insert(out_.texts_.end(), names.begin(), names.end());
        }
        // Only a literal false closes the object; a schema given as additionalProperties is not
        // read.
        if (const json* additional = member(schema, "additionalProperties");
            additional && additional->is_boolean() && !additional->get<bool>()) {
            node(index).flags |= closed;
        }
        if (const json* properties = member(schema, "properties"); properties && properties->is_object()) {
            // Collected before insertion because compiling a subschema can append its own
            // properties to properties_.
            std::vector<Property> compiled;
            for (const auto& [key, subschema] : properties->items()) {
                const Text name = text(key);
                compiled.push_back({name, compile(subschema)});
            }
            node(index).properties = {static_cast<std::uint32_t>(out_.properties_.size()),
                                      static_cast<std::uint32_t>(compiled.size())};
            out_.properties_.insert(out_.properties_.end(), compiled.begin(), compiled.end());
        }
    }

    void fillString(std::uint32_t index, const json& schema) {
        if (const auto minLength = numberMember(schema, "minLength")) {
            node(index).flags |= hasMinLength;
            node(index).minLength = *minLength;
        }
        if (const auto maxLength = numberMember(schema, "maxLength")) {
            node(index).flags |= hasMaxLength;
            node(index).maxLength = *maxLength;
        }
        const json* pattern = member(schema, "pattern");
        if (!pattern || !pattern->is_string()) {
            return;
        }
        const std::string& source = pattern->get_ref<const std::string&>();
        // Compared as exact text, so a pattern written any other way, even with the same meaning,
        // takes the regex route; a decimal node stores no pattern text.
        if (source == decimalStringPattern) {
            node(index).pattern = Pattern::decimal;
            return;
        }
        // Compiled by the validator on first use; one that does not compile matches nothing.
        node(index).pattern = Pattern::regex;
        node(index).patternText = text(source);
    }

    // Follows up to 64 reference links to the node that carries keywords. E.g. A to B to C, with C
    // holding a type, gives C; a node that is still a reference after 64 hops, as in a
    // self-reference, gives nothing.
    std::optional<std::uint32_t> resolved(std::uint32_t index) {
        // A chain of references ends at a node with keywords of its own; a cycle made only
        // of references would never be evaluated to an end by either evaluation anyway.
        for (int depth = 0; node(index).reference != none && depth < 64; ++depth) {
            index = node(index).reference;
        }
        if (node(index).reference != none) {
            return std::nullopt;
        }
        return index;
    }

    // Linear scan of the object's property block, comparing name bytes. It returns the child node,
    // which may still be a reference that needs resolving.
    std::optional<std::uint32_t> property(std::uint32_t index, std::string_view key) {
        const Range range = node(index).properties;
        for (std::uint32_t i = range.begin; i < range.begin + range.count; ++i) {
            if (string(out_.properties_[i].name) == key) {
                return out_.properties_[i].node;
            }
        }
        return std::nullopt;
    }

    // A view into text_; it becomes invalid when text() grows text_, so callers copy what they
    // keep.
    std::string_view string(Text t) const { return std::string_view(out_.text_).substr(t.offset, t.length); }

    // The string values the alternative's `key` can hold, or nothing when the alternative
    // does not provably require the key to be one of a fixed set of strings.
    std::optional<std::vector<std::string>> tags(std::uint32_t alternative, std::string_view key) {
        // An alternative can carry a tag only if it resolves to an object node.
        const auto object = resolved(alternative);
        if (!object || node(*object).type != Type::object) {
            return std::nullopt;
        }
        // The key must be required, since otherwise a value could omit it and carry no tag at all.
        bool required = false;
        const Range names = node(*object).required;
        for (std::uint32_t i = names.begin; i < names.begin + names.count; ++i) {
            required = required || string(out_.texts_[i]) == key;
        }
        auto found = required ? property(*object, key) : std::nullopt;
        found = found ? resolved(*found) : std::nullopt;
        if (!found) {
            return std::nullopt;
        }
        const Node& p = node(*found);
        // A string const wins over an enum on the same node; e.g. a property {"const": "Ack"}
        // yields {"Ack"}.
        if (p.constant != none && out_.constants_[p.constant].kind == ConstantKind::string) {
            return std::vector<std::string>{std::string(string(out_.constants_[p.constant].text))};
        }
        if (p.flags & hasEnum) {
            std::vector<std::string> values;
            for (std::uint32_t i = p.enumValues.begin; i < p.enumValues.begin + p.enumValues.count; ++i) {
                const Constant& c = out_.constants_[out_.indexes_[i]];
                // A single non-string member, such as a number, makes the whole enum unusable as a
                // tag set.
                if (c.kind != ConstantKind::string) {
                    return std::nullopt;
                }
                values.emplace_back(string(c.text));
            }
            return values;
        }
        return std::nullopt;
    }

    // Picks the required key of the first alternative whose string value is fixed in the most
    // alternatives, then indexes the alternatives by those values; alternatives with no fixed
    // value for that key are listed as untagged.
    void chooseDiscriminator(std::uint32_t index) {
        const Range oneOf = node(index).oneOf;
        if (oneOf.count == 0) {
            return;
        }
        // A copy of this node's alternatives, independent of later growth of indexes_.
        const std::vector<std::uint32_t> alternatives(out_.indexes_.begin() + oneOf.begin,
                                                      out_.indexes_.begin() + oneOf.begin + oneOf.count);
        // Candidate keys come only from the first alternative; if it does not resolve to an
        // object, the node gets no discriminator.
        const auto first = resolved(alternatives.front());
        if (!first || node(*first).type != Type::object) {
            return;
        }
        std::string best;
        std::size_t bestCount = 0;
        const Range names = node(*first).required;
        for (std::uint32_t i = names.begin; i < names.begin + names.count; ++i) {
            const std::string key(string(out_.texts_[i]));
            std::size_t count = 0;
            for (const std::uint32_t alternative : alternatives) {
                count += tags(alternative, key).has_value();
            }
            // Strictly greater, so among keys with equal counts the one listed first in required
            // is kept. E.g. with three alternatives, "kind" fixed in all three beats "id" fixed in
            // one.
            if (count > bestCount) {
                best = key;
                bestCount = count;
            }
        }
        // No candidate fixes a value in any alternative, so the node keeps no discriminated flag.
        if (bestCount == 0) {
            return;
        }
        std::map<std::string, std::vector<std::uint32_t>> byTag;
        std::vector<std::uint32_t> untagged;
        for (const std::uint32_t alternative : alternatives) {
            if (auto values = tags(alternative, best)) {
                for (const std::string& value : *values) {
                    auto& list = byTag[value];
                    // An alternative whose enum repeats a value is listed for it once; its values
                    // are processed together, so a repeat always finds it as the last entry.
                    if (list.empty() || list.back() != alternative) {
                        list.push_back(alternative);
                    }
                }
            } else {
                // These have no fixed value for the key and are kept apart from every tag.
                untagged.push_back(alternative);
            }
        }
        // Sorted by value (std::map order is byte order, as the validator's search expects).
        std::vector<Tag> tagged;
        for (const auto& [value, list] : byTag) {
            const Text t = text(value);
            tagged.push_back({t, indexes(list)});
        }
        // This reference stays valid because the calls below grow text_, tags_ and indexes_, never
        // nodes_.
        Node& n = node(index);
        n.flags |= discriminated;
        n.discriminator = text(best);
        n.tags = {static_cast<std::uint32_t>(out_.tags_.size()), static_cast<std::uint32_t>(tagged.size())};
        out_.tags_.insert(out_.tags_.end(), tagged.begin(), tagged.end());
        n.untagged = indexes(untagged);
    }

    CompiledTables& out_;
    std::unordered_map<std::string, std::uint32_t> byName_;
    std::unordered_map<std::string, Text> texts_;
};

// Compiles straight into this object's vectors.
CompiledTables::CompiledTables(const json& schema, const json& definitions) {
    Compiler(*this).run(schema, definitions);
}

// The view borrows the vectors' storage, so it is valid only while this object lives.
Tables CompiledTables::view() const noexcept {
    return Tables{nodes_.data(),     nodes_.size(),      indexes_.data(),    indexes_.size(), texts_.data(),
                  texts_.size(),     properties_.data(), properties_.size(), tags_.data(),    tags_.size(),
                  constants_.data(), constants_.size(),  text_.data(),       text_.size(),    root_};
}

namespace {

// Hexadecimal float text, e.g. 1.0 gives 0x1p+0, which reads back in C++ source as exactly the
// same double.
std::string hexDouble(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

// Decimal with a u suffix, e.g. 7 gives 7u.
std::string number(std::uint64_t value) { return std::to_string(value) + "u"; }

std::string text(Text t) { return "{" + number(t.offset) + ", " + number(t.length) + "}"; }

std::string range(Range r) { return "{" + number(r.begin) + ", " + number(r.count) + "}"; }

// Every byte as a three-digit octal escape unless it is plainly printable, so no escape can
// run into the next character.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t line = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            char escape[8];
            // E.g. a newline becomes \012.
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        }
        // Every 100 input bytes the literal is closed and reopened on a new line; adjacent
        // literals join into one string.
        if (++line == 100) {
            out += "\"\n    \"";
            line = 0;
        }
    }
    return out + "\"";
}

template <typename T, typename Emit>
std::string array(const char* type, const char* name, const T* values, std::size_t count, Emit emit) {
    // An array may not be empty: an unused element stands in.
    std::string out = std::string("constexpr ") + type + " " + name + "[] = {\n";
    for (std::size_t i = 0; i < count; ++i) {
        out += "    " + emit(values[i]) + ",\n";
    }
    // The counts written into the Tables come from t, not from the array sizes, so the placeholder
    // is never counted.
    if (count == 0) {
        out += "    {},\n";
    }
    return out + "};\n";
}

}  // namespace

std::string tablesSource(const Tables& t, std::string_view name) {
    std::string out;
    // Fields are written positionally, so their order must match Node's member order; scoped enums
    // are rebuilt from their integer values, as in Type{2}.
    out += array("Node", "nodes", t.nodes, t.nodeCount, [](const Node& n) {
        return "{" + number(n.reference) + ", Type{" + std::to_string(static_cast<int>(n.type)) + "}, Pattern{" +
               std::to_string(static_cast<int>(n.pattern)) + "}, " + std::to_string(n.flags) + ", " +
               hexDouble(n.minimum) + ", " + hexDouble(n.maximum) + ", " + hexDouble(n.minLength) + ", " +
               hexDouble(n.maxLength) + ", " + hexDouble(n.minItems) + ", " + hexDouble(n.maxItems) + ", " +
               number(n.constant) + ", " + number(n.items) + ", " + text(n.discriminator) + ", " + text(n.patternText) +
               ", " + range(n.oneOf) + ", " + range(n.allOf) + ", " + range(n.enumValues) + ", " + range(n.required) +
               ", " + range(n.properties) + ", " + range(n.tags) + ", " + range(n.untagged) + "}";
    });
    out += array("std::uint32_t", "indexes", t.indexes, t.indexCount, [](std::uint32_t i) { return number(i); });
    out += array("Text", "texts", t.texts, t.textCount, [](const Text& x) { return text(x); });
    out += array("Property", "properties", t.properties, t.propertyCount,
                 [](const Property& p) { return "{" + text(p.name) + ", " + number(p.node) + "}"; });
    out += array("Tag", "tags", t.tags, t.tagCount,
                 [](const Tag& g) { return "{" + text(g.value) + ", " + range(g.alternatives) + "}"; });
    out += array("Constant", "constants", t.constants, t.constantCount, [](const Constant& c) {
        // The integer goes through its unsigned bit pattern, e.g. -1 is written as
        // static_cast<std::int64_t>(18446744073709551615ull), so no negative literal is needed,
        // which the minimum int64 could not be written as.
        return "{ConstantKind{" + std::to_string(static_cast<int>(c.kind)) + "}, " + (c.boolean ? "true" : "false") +
               ", static_cast<std::int64_t>(" + std::to_string(static_cast<std::uint64_t>(c.integer)) + "ull), " +
               std::to_string(c.unsignedInteger) + "ull, " + hexDouble(c.floating) + ", " + text(c.text) + "}";
    });
    // The shared string pool that every Text offset and length points into.
    out += "constexpr char text[] =\n    " + literal(std::string_view(t.text, t.textLength)) + ";\n";
    out += "\n}  // namespace\n\n";
    // extern gives this const table external linkage under the caller's name, while the arrays it
    // points to stay in the anonymous namespace.
    out += "extern const Tables " + std::string(name) + " = {nodes, " + std::to_string(t.nodeCount) + ", indexes, " +
           std::to_string(t.indexCount) + ", texts, " + std::to_string(t.textCount) + ", properties, " +
           std::to_string(t.propertyCount) + ", tags, " + std::to_string(t.tagCount) + ", constants, " +
           std::to_string(t.constantCount) + ", text, " + std::to_string(t.textLength) + ", " + number(t.root) + "};\n";
    // Opens the anonymous namespace for the arrays; the closing brace written above ends it before
    // the extern definition.
    return "namespace {\n\n" + out;
}

}  // namespace norvel2::ContractValidation::tables
