// The generator must stop the build on a catalogue that the validator would misread.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Norvel2Contract/ContractSchema.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

// Absolute path to the built generator executable, formed from the NORVEL2_BINARY_DIR macro and
// run through the shell by generate().
const std::string generator =
    std::string(NORVEL2_BINARY_DIR) + "/native/macos/Sources/Norvel2Contract/ContractSchemaGenerator";
// The real catalogue in the source tree; the success case feeds it unchanged, and every failure
// case feeds a copy with one spot edited.
const std::string catalogue =
    std::string(NORVEL2_SOURCE_DIR) + "/native/macos/Sources/Norvel2Contract/schema/ContractCatalogue.json";

// Reads the whole file as raw bytes; when the file is absent or empty, nothing is inserted and the
// result is an empty string, which the checks on the schema text rely on.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Result of one generator run: exit status, everything the generator wrote to standard error, and
// the JSON schema file it wrote.
struct Outcome {
    int status;
    std::string errors;
    std::string schema;
};

// Writes the catalogue into a fresh temporary folder and runs the generator with four paths, in
// this order: input catalogue, C++ output, JSON output, and standard error redirected to
// errors.txt.
Outcome generate(const std::string& catalogueText) {
    const test::TemporaryFolder folder("contract-generator");
    const std::string dir = folder.path().string();
    const std::string input = dir + "/catalogue.json";
    const std::string cpp = dir + "/schema.cpp";
    const std::string json = dir + "/schema.json";
    const std::string errors = dir + "/errors.txt";
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before the generator reads it.
    std::ofstream(input, std::ios::binary) << catalogueText;
    // Each path is wrapped in single quotes, so a temporary folder whose name contains spaces
    // still reaches the generator as one argument.
    const std::string command = "'" + generator + "' '" + input + "' '" + cpp + "' '" + json + "' 2>'" + errors + "'";
    const int raw = std::system(command.c_str());
    // A run ended by a signal has no exit status and maps to -1, so it can never pass as 0 or 1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(errors), readFile(json)};
}

// Replaces only the first occurrence; a needle that is not found fails the current test and leaves
// the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ContractSchemaGeneratorTest, ProducesTheStoredText) {
    const Outcome outcome = generate(readFile(catalogue));
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    // The JSON output must equal the text compiled into the program, byte for byte, plus one
    // trailing line feed.
    EXPECT_EQ(outcome.schema, std::string(ContractSchema::text()) + "\n");
}

TEST(ContractSchemaGeneratorTest, RefusesCataloguesTheValidatorWouldMisread) {
    const std::string original = readFile(catalogue);
    // The slice runs from the indented Ack entry up to, but not including, the last ']' in the
    // file; the "missing" and "twice" cases splice this slice out or duplicate it.
    const std::string ackMessage =
        original.substr(original.find("    {\"messageType\": \"Ack\""),
                        original.rfind("]") - original.find("    {\"messageType\": \"Ack\""));
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    // Each case breaks the catalogue in exactly one way and names a phrase that must appear in the
    // generator's error output.
    const std::vector<Case> cases = {
        {"unresolved reference", replaced(original, "{\"$ref\": \"__schema10\"}", "{\"$ref\": \"__schema99\"}"),
         "does not resolve"},
        {"reference with keywords beside it",
         replaced(original, "\"seq\": {\"$ref\": \"__schema3\"}", "\"seq\": {\"$ref\": \"__schema3\", \"minimum\": 1}"),
         "must stand alone"},
        {"unknown keyword", replaced(original, "\"maxItems\": 16", "\"maxItems\": 16, \"uniqueItems\": true"),
         "not understood"},
        {"format keyword",
         replaced(original, "\"code\": {\"type\": \"string\"}",
                  "\"code\": {\"type\": \"string\", \"format\": \"uri\"}"),
         "not understood"},
        {"type list",
         replaced(original, "\"vad\": {\"type\": \"boolean\"}", "\"vad\": {\"type\": [\"boolean\", \"null\"]}"),
         "\"type\" must be"},
        {"open object",
         replaced(original, "\"required\": [\"ready\"],\n      \"additionalProperties\": false}",
                  "\"required\": [\"ready\"]}"),
         "additionalProperties"},
        {"object allowing more keys",
         replaced(original, "\"required\": [\"ready\"],\n      \"additionalProperties\": false}",
                  "\"required\": [\"ready\"],\n      \"additionalProperties\": true}"),
         "additionalProperties"},
        {"required key that is no property",
         replaced(original, "\"required\": [\"ready\"]", "\"required\": [\"readyy\"]"), "not among the properties"},
        {"array without items", replaced(original, "\"items\": {\"$ref\": \"InferenceEngine\"}, ", ""),
         "without \"items\""},
        {"non-ASCII byte in a comment", replaced(original, "// The helper protocol", "// The h\xC3\xA4lper protocol"),
         "non-ASCII"},
        {"non-ASCII byte in a value", replaced(original, "\"darwin\", \"win32\"", "\"darwin\", \"w\xC3\xAFn32\""),
         "non-ASCII"},
        {"a message missing", replaced(original, ",\n\n" + ackMessage, "\n"), "expected 76 messages"},
        {"a message twice", replaced(original, ackMessage, ackMessage + ",\n" + ackMessage), "expected 76 messages"},
        {"a definition missing",
         replaced(original, ",\n    \"__schema37\": {\"type\": \"string\", \"minLength\": 1, \"maxLength\": 64}", ""),
         "expected 40 definitions"},
        {"a message type twice", replaced(original, "\"messageType\": \"IsReady\"", "\"messageType\": \"hello\""),
         "listed twice"},
        {"reference cycle",
         replaced(original, "\"__schema2\": {\"allOf\": [{\"$ref\": \"__schema1\"}]}",
                  "\"__schema2\": {\"allOf\": [{\"$ref\": \"__schema2\"}]}"),
         "cycle"},
        {"not JSON", original.substr(0, original.size() / 2), "parse"},
    };
    // Each broken catalogue must end with exit status exactly 1, state its reason on standard
    // error, and leave no JSON schema behind (read back as empty).
    for (const Case& c : cases) {
        const Outcome outcome = generate(c.text);
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_NE(outcome.errors.find(c.reason), std::string::npos) << c.name << ": " << outcome.errors;
        EXPECT_TRUE(outcome.schema.empty()) << c.name << ": no schema text is written";
    }
}

}  // namespace
}  // namespace norvel2
