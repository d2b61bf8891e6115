/*
 * Checks how ContextRequests::capturedApplication turns a RunningApplication's reported name and
 * bundle ID into the app object, comparing the encoded JSON case by case.
 */
#include <gtest/gtest.h>

#include "Norvel2Helper/ContextRequests.h"

namespace norvel2 {
namespace {

using nlohmann::json;

// Repeats a two-byte UTF-8 scalar, so umlauts(256) is 512 bytes but 256 scalars.
std::string umlauts(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xC3\xA4";
    return text;
}

// What another application reports about itself, and the "app" object that may reach a frame.
TEST(ContextRequestsTest, CapturedApplicationKeepsForeignMetadataWithinTheContract) {
    const std::string scalars255 = std::string(255, 'a');
    struct Case {
        const char* label;
        std::optional<std::string> name;
        std::optional<std::string> bundle;
        json expected;
    };
    // Limits count scalars, not bytes: a name of 257 scalars loses its last one, ill-formed bytes
    // are replaced, a missing or empty name becomes Anwendung, and a bundle ID over 256 scalars is
    // dropped rather than cut.
    const std::vector<Case> cases = {
        {"plain", "Notizen", "com.example.notes", {{"name", "Notizen"}, {"bundleId", "com.example.notes"}}},
        {"no name, no bundle", std::nullopt, std::nullopt, {{"name", "Anwendung"}}},
        {"empty name, empty bundle", "", "", {{"name", "Anwendung"}}},
        {"name cut to 256 scalars", scalars255 + "\xC3\xA4\xC3\xB6", std::nullopt, {{"name", scalars255 + "\xC3\xA4"}}},
        {"ill-formed name repaired", "A\xFF", std::nullopt, {{"name", "A\xEF\xBF\xBD"}}},
        {"bundle of 256 scalars kept",
         "X",
         std::string(256, 'b'),
         {{"name", "X"}, {"bundleId", std::string(256, 'b')}}},
        {"bundle of 257 scalars left out", "X", std::string(257, 'b'), {{"name", "X"}}},
        {"multi-byte bundle counted in scalars", "X", umlauts(256), {{"name", "X"}, {"bundleId", umlauts(256)}}},
        {"multi-byte bundle too long", "X", umlauts(257), {{"name", "X"}}},
    };
    for (const auto& c : cases) {
        RunningApplication app;
        app.processIdentifier = 42;
        app.localizedName = c.name;
        app.bundleIdentifier = c.bundle;
        EXPECT_EQ(encodeJSON(ContextRequests::capturedApplication(app)), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace norvel2
