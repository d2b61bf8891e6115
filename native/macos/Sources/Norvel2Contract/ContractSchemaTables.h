#pragma once

// The compiled form of a schema: every reference resolved and every keyword read, as flat
// tables of plain values that index each other. The stored schema is compiled at build time
// into constant tables (read in place, nothing parsed or allocated at start); any other schema
// is compiled when needed into tables owned by the caller. Not part of the interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvel2::ContractValidation::tables {

inline constexpr std::uint32_t none = 0xFFFFFFFF;

enum class Type : std::uint8_t { none, object, string, array, boolean, number, integer, unknown };
enum class Pattern : std::uint8_t { none, decimal, regex };
enum class ConstantKind : std::uint8_t { null, boolean, integer, unsignedInteger, floating, string, composite };

// Bits of Node::flags.
enum : std::uint16_t {
    hasOneOf = 1 << 0,
    hasAllOf = 1 << 1,
    hasEnum = 1 << 2,
    closed = 1 << 3,
    discriminated = 1 << 4,
    hasMinimum = 1 << 5,
    hasMaximum = 1 << 6,
    hasMinLength = 1 << 7,
    hasMaxLength = 1 << 8,
    hasMinItems = 1 << 9,
    hasMaxItems = 1 << 10,
};

struct Range {
    std::uint32_t begin;
    std::uint32_t count;
};

// A piece of Tables::text.
struct Text {
    std::uint32_t offset;
    std::uint32_t length;
};

// A "const" or "enum" value. Scalars are held as such; an array or object as its compact text.
struct Constant {
    ConstantKind kind;
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double floating;
    Text text;  // string and composite
};

struct Property {
    Text name;
    std::uint32_t node;
};

// The alternatives of a discriminated oneOf that can match a given discriminator value.
struct Tag {
    Text value;
    Range alternatives;  // in Tables::indexes
};

struct Node {
    std::uint32_t reference;  // resolved: the verdict is the referenced node's alone
    Type type;
    Pattern pattern;
    std::uint16_t flags;
    double minimum;
    double maximum;
    double minLength;
    double maxLength;
    double minItems;
    double maxItems;
    std::uint32_t constant;  // in Tables::constants
    std::uint32_t items;
    Text discriminator;
    Text patternText;
    Range oneOf;       // in indexes
    Range allOf;       // in indexes
    Range enumValues;  // in indexes, of constants
    Range required;    // in texts
    Range properties;  // in properties
    Range tags;        // in tags, sorted by value
    Range untagged;    // in indexes
};

// A view of compiled tables.
struct Tables {
    const Node* nodes;
    std::size_t nodeCount;
    const std::uint32_t* indexes;
    std::size_t indexCount;
    const Text* texts;
    std::size_t textCount;
    const Property* properties;
    std::size_t propertyCount;
    const Tag* tags;
    std::size_t tagCount;
    const Constant* constants;
    std::size_t constantCount;
    const char* text;
    std::size_t textLength;
    std::uint32_t root;

    std::string_view string(Text t) const noexcept { return {text + t.offset, t.length}; }
};

// Tables compiled from a schema value and owned here.
class CompiledTables {
public:
    CompiledTables(const nlohmann::json& schema, const nlohmann::json& definitions);
    CompiledTables(const CompiledTables&) = delete;
    CompiledTables& operator=(const CompiledTables&) = delete;

    Tables view() const noexcept;

private:
    friend class Compiler;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> indexes_;
    std::vector<Text> texts_;
    std::vector<Property> properties_;
    std::vector<Tag> tags_;
    std::vector<Constant> constants_;
    std::string text_;
    std::uint32_t root_ = none;
};

// The stored schema's tables, generated at build time from the stored schema text.
extern const Tables storedTables;

// C++ source that defines `const Tables name` with the given tables' contents (build time).
std::string tablesSource(const Tables& tables, std::string_view name);

}  // namespace norvel2::ContractValidation::tables
