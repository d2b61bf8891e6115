// Turns the readable contract catalogue into the stored one-line schema text and a C++
// source that embeds it. Fails (exit status 1, reason on standard error) on anything that
// would make the validator quietly accept or reject frames: a reference that does not
// resolve, a keyword the validator does not know, an object schema that allows further
// keys, a non-ASCII byte, or a wrong number of messages or definitions.
//
// Usage: ContractSchemaGenerator <catalogue.json> <out.cpp> <out.json>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t expectedMessages = 76;
constexpr std::size_t expectedDefinitions = 40;
const std::string referencePrefix = "#/definitions/";
const std::string draft07 = "http://json-schema.org/draft-07/schema#";

struct CatalogueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) { throw CatalogueError(where + ": " + what); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw CatalogueError("cannot read " + path);
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void requireASCII(const std::string& text, const std::string& what) {
    std::size_t line = 1;
    for (const char c : text) {
        if (c == '\n') {
            ++line;
        }
        if (static_cast<unsigned char>(c) > 0x7F) {
            fail(what + " line " + std::to_string(line), "non-ASCII byte");
        }
    }
}

// Short references ("__schema1") become full ones ("#/definitions/__schema1").
void expandReferences(Json& schema) {
    if (schema.is_object()) {
        for (auto& [key, member] : schema.items()) {
            if (key == "$ref" && member.is_string()) {
                const std::string target = member.get<std::string>();
                if (target.rfind("#", 0) != 0) {
                    member = referencePrefix + target;
                }
            } else {
                expandReferences(member);
            }
        }
    } else if (schema.is_array()) {
        for (auto& element : schema) {
            expandReferences(element);
        }
    }
}

class Checker {
public:
    explicit Checker(const Json& definitions) : definitions_(definitions) {}

    void check(const Json& schema, const std::string& where) {
        if (!schema.is_object()) {
            fail(where, "a schema must be an object");
        }
        static const std::set<std::string> keywords = {
            "allOf", "$ref",     "oneOf",     "type",      "properties", "required", "additionalProperties",
            "const", "enum",     "minLength", "maxLength", "pattern",    "minimum",  "maximum",
            "items", "minItems", "maxItems"};
        for (const auto& [key, member] : schema.items()) {
            if (!keywords.count(key)) {
                fail(where, "keyword \"" + key + "\" is not understood by the validator");
            }
        }
        if (schema.contains("$ref")) {
            const Json& ref = schema["$ref"];
            if (!ref.is_string()) {
                fail(where, "\"$ref\" must be a string");
            }
            const std::string text = ref.get<std::string>();
            if (text.rfind(referencePrefix, 0) != 0 || !definitions_.contains(text.substr(referencePrefix.size()))) {
                fail(where, "reference \"" + text + "\" does not resolve");
            }
            if (schema.size() != 1) {
                // The validator looks at nothing beside a reference that resolves.
                fail(where, "a \"$ref\" must stand alone (use \"allOf\" to add keywords)");
            }
        }
        for (const char* list : {"oneOf", "allOf"}) {
            if (schema.contains(list)) {
                const Json& parts = schema[list];
                if (!parts.is_array() || parts.empty()) {
                    fail(where, std::string("\"") + list + "\" must be a non-empty list");
                }
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    check(parts[i], where + "/" + list + "/" + std::to_string(i));
                }
            }
        }
        std::string type;
        if (schema.contains("type")) {
            static const std::set<std::string> types = {"object", "string", "array", "boolean", "number", "integer"};
            if (!schema["type"].is_string() || !types.count(schema["type"].get<std::string>())) {
                fail(where, "\"type\" must be one of object, string, array, boolean, number, integer");
            }
            type = schema["type"].get<std::string>();
        }
        const bool objectKeywords =
            schema.contains("properties") || schema.contains("required") || schema.contains("additionalProperties");
        if (objectKeywords && type != "object") {
            fail(where, "object keywords on a schema that is not of type object");
        }
        if (type == "object") {
            if (!schema.contains("additionalProperties") || schema["additionalProperties"] != Json(false)) {
                fail(where, "an object schema must carry \"additionalProperties\": false");
            }
            if (!schema.contains("properties") || !schema["properties"].is_object()) {
                fail(where, "an object schema must name its \"properties\"");
            }
            for (const auto& [name, property] : schema["properties"].items()) {
                check(property, where + "/" + name);
            }
            if (schema.contains("required")) {
                const Json& required = schema["required"];
                if (!required.is_array()) {
                    fail(where, "\"required\" must be a list");
                }
                for (const Json& key : required) {
                    if (!key.is_string() || !schema["properties"].contains(key.get<std::string>())) {
                        fail(where, "required key " + key.dump() + " is not among the properties");
                    }
                }
            }
        }
        const bool arrayKeywords =
            schema.contains("items") || schema.contains("minItems") || schema.contains("maxItems");
        if (arrayKeywords && type != "array") {
            fail(where, "array keywords on a schema that is not of type array");
        }
        if (type == "array") {
            if (!schema.contains("items")) {
                fail(where, "an array schema without \"items\" rejects every array");
            }
            check(schema["items"], where + "/[]");
        }
        const bool stringKeywords =
            schema.contains("minLength") || schema.contains("maxLength") || schema.contains("pattern");
        if (stringKeywords && type != "string") {
            fail(where, "string keywords on a schema that is not of type string");
        }
        if (schema.contains("pattern") && !schema["pattern"].is_string()) {
            fail(where, "\"pattern\" must be a string");
        }
        for (const char* bound : {"minLength", "maxLength", "minItems", "maxItems"}) {
            if (schema.contains(bound) &&
                !(schema[bound].is_number_unsigned() || (schema[bound].is_number_integer() && schema[bound] >= 0))) {
                fail(where, std::string("\"") + bound + "\" must be a non-negative integer");
            }
        }
        for (const char* bound : {"minimum", "maximum"}) {
            if (schema.contains(bound) && !schema[bound].is_number()) {
                fail(where, std::string("\"") + bound + "\" must be a number");
            }
        }
        if (schema.contains("enum") && (!schema["enum"].is_array() || schema["enum"].empty())) {
            fail(where, "\"enum\" must be a non-empty list");
        }
    }

    // A definition that reaches itself without descending into the value (through "$ref",
    // "allOf" or "oneOf" alone) would make validation recurse without end.
    void checkNoCycles() {
        for (const auto& [name, definition] : definitions_.items()) {
            std::set<std::string> path = {name};
            walk(definition, path, "definition " + name);
        }
    }

private:
    void walk(const Json& schema, std::set<std::string>& path, const std::string& where) {
        if (schema.contains("$ref")) {
            const std::string target = schema["$ref"].get<std::string>().substr(referencePrefix.size());
            if (!path.insert(target).second) {
                fail(where, "reference cycle through \"" + target + "\"");
            }
            walk(definitions_[target], path, where);
            path.erase(target);
        }
        for (const char* list : {"oneOf", "allOf"}) {
            if (schema.contains(list)) {
                for (const Json& part : schema[list]) {
                    walk(part, path, where);
                }
            }
        }
    }

    const Json& definitions_;
};

Json envelope(const Json& message, std::size_t index) {
    const std::string where = "message " + std::to_string(index);
    if (!message.is_object() || !message.contains("messageType") || !message["messageType"].is_string()) {
        fail(where, "needs a string \"messageType\"");
    }
    const std::string name = message["messageType"].get<std::string>();
    const Json requestId = message.value("requestId", Json());
    if (requestId != "required" && requestId != "optional") {
        fail(name, "\"requestId\" must be \"required\" or \"optional\"");
    }
    if (!message.contains("payload")) {
        fail(name, "needs a \"payload\"");
    }
    for (const auto& [key, member] : message.items()) {
        if (key != "messageType" && key != "requestId" && key != "payload") {
            fail(name, "unknown catalogue key \"" + key + "\"");
        }
    }
    const bool requestIdRequired = requestId == "required";
    Json alternative = Json::object();
    alternative["type"] = "object";
    Json properties = Json::object();
    properties["protocolVersion"] = {{"$ref", referencePrefix + "__schema0"}};
    properties["helperInstanceId"] = {{"$ref", referencePrefix + "__schema1"}};
    properties["requestId"] = {{"$ref", referencePrefix + (requestIdRequired ? "__schema1" : "__schema2")}};
    Json messageType = Json::object();
    messageType["type"] = "string";
    messageType["const"] = name;
    properties["messageType"] = messageType;
    properties["payload"] = message["payload"];
    alternative["properties"] = properties;
    Json required = Json::array({"protocolVersion", "helperInstanceId"});
    if (requestIdRequired) {
        required.push_back("requestId");
    }
    required.push_back("messageType");
    required.push_back("payload");
    alternative["required"] = required;
    alternative["additionalProperties"] = false;
    return alternative;
}

std::string cppLiteral(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t column = 0;
    out += "    \"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
        // Split into pieces the compiler concatenates; keeps lines readable in a debugger.
        if (++column >= 100 && c != '\\') {
            out += "\"\n    \"";
            column = 0;
        }
    }
    out += "\"";
    return out;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw CatalogueError("cannot write " + path);
    }
}

void run(const std::string& cataloguePath, const std::string& cppPath, const std::string& jsonPath) {
    const std::string source = readFile(cataloguePath);
    requireASCII(source, cataloguePath);
    Json catalogue;
    try {
        catalogue = Json::parse(source, nullptr, true, /*ignore_comments=*/true);
    } catch (const Json::exception& error) {
        throw CatalogueError(cataloguePath + ": " + error.what());
    }
    if (!catalogue.is_object() || !catalogue.contains("definitions") || !catalogue.contains("messages") ||
        catalogue.size() != 2) {
        fail(cataloguePath, "the catalogue holds exactly \"definitions\" and \"messages\"");
    }
    Json definitions = catalogue["definitions"];
    const Json& messages = catalogue["messages"];
    if (!definitions.is_object() || definitions.size() != expectedDefinitions) {
        fail(cataloguePath, "expected " + std::to_string(expectedDefinitions) + " definitions, found " +
                                std::to_string(definitions.is_object() ? definitions.size() : 0));
    }
    if (!messages.is_array() || messages.size() != expectedMessages) {
        fail(cataloguePath, "expected " + std::to_string(expectedMessages) + " messages, found " +
                                std::to_string(messages.is_array() ? messages.size() : 0));
    }
    expandReferences(definitions);
    Json oneOf = Json::array();
    std::set<std::string> names;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Json alternative = envelope(messages[i], i);
        expandReferences(alternative);
        const std::string name = alternative["properties"]["messageType"]["const"].get<std::string>();
        if (!names.insert(name).second) {
            fail(name, "message type listed twice");
        }
        oneOf.push_back(std::move(alternative));
    }
    Json schema = Json::object();
    schema["$schema"] = draft07;
    schema["oneOf"] = oneOf;
    schema["definitions"] = definitions;

    Checker checker(schema["definitions"]);
    for (const auto& [name, definition] : schema["definitions"].items()) {
        checker.check(definition, "definition " + name);
    }
    checker.checkNoCycles();
    for (const Json& alternative : schema["oneOf"]) {
        checker.check(alternative, alternative["properties"]["messageType"]["const"].get<std::string>());
    }

    const std::string text = schema.dump();
    requireASCII(text, "generated schema text");

    std::string cpp;
    cpp += "// Generated from schema/ContractCatalogue.json by ContractSchemaGenerator; do not edit.\n";
    cpp += "#include <cstddef>\n\nnamespace norvel2::ContractSchema::detail {\n\n";
    cpp += "extern const char storedText[] =\n" + cppLiteral(text) + ";\n";
    cpp += "extern const std::size_t storedTextLength = " + std::to_string(text.size()) + ";\n\n";
    cpp += "}  // namespace norvel2::ContractSchema::detail\n";
    writeFile(cppPath, cpp);
    writeFile(jsonPath, text + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ContractSchemaGenerator <catalogue.json> <out.cpp> <out.json>\n";
        return 2;
    }
    try {
        run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "contract catalogue: " << error.what() << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
