/*
 * Table-driven checks of two pure helper functions: the command-line parser and the catalogue of
 * wire errors. The argument table feeds each case to `parseSystemHelperArguments` and inspects
 * which alternative of the returned variant it got: a `SystemHelperArguments` whose owner and
 * permitted target must match, or a `SystemHelperArgumentError` whose line must match. The error
 * test passes each listed `SystemErrorKind` to `systemWireError` and compares the code and German
 * message it gets back.
 */
#include <gtest/gtest.h>

#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2Helper/SystemHelperArguments.h"

namespace norvel2 {
namespace {

// The rows show that `--typed` may stand first, second-to-last or last, and that a leading "+" is
// accepted. Owners of 0, 1, negative, beyond 2147483647 or with trailing letters are rejected.
// When two test-target flags are given, the first one's value (77) is kept and the later "=1"
// causes no failure.
TEST(SystemHelperArgumentsTest, CommandLineTable) {
    struct Case {
        std::vector<std::string> arguments;  // after the program path
        std::optional<pid_t> owner;
        std::optional<pid_t> target;
        // Empty means the case must parse; otherwise it holds the exact error line expected.
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{"--typed", "42", "x"}, 42, std::nullopt, ""},
        {{"--typed", "+42", "x"}, 42, std::nullopt, ""},
        {{"a", "42", "--typed"}, 42, std::nullopt, ""},
        {{"a", "42", "b", "--typed"}, 42, std::nullopt, ""},
        {{"--typed", "42", "--test-target-pid=77"}, 42, 77, ""},
        {{"--typed", "42", "--test-target-pid=+77", "--test-target-pid=1"}, 42, 77, ""},
        {{"--typed", "42"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"a", "42", "b"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"a", "--typed", "b"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "1", "x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "0", "x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "-3", "x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "2147483648", "x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "12ab", "x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        // A bad owner is reported before a bad test target.
        {{"--typed", "1", "--test-target-pid=x"}, std::nullopt, std::nullopt, "INVALID_ARGUMENTS"},
        {{"--typed", "42", "--test-target-pid="}, std::nullopt, std::nullopt, "INVALID_TEST_TARGET"},
        {{"--typed", "42", "--test-target-pid=abc"}, std::nullopt, std::nullopt, "INVALID_TEST_TARGET"},
        {{"--typed", "42", "--test-target-pid=1"}, std::nullopt, std::nullopt, "INVALID_TEST_TARGET"},
        {{"--typed", "42", "--test-target-pid=99999999999"}, std::nullopt, std::nullopt, "INVALID_TEST_TARGET"},
    };
    for (const auto& c : cases) {
        // The parser takes the whole argv, so a program name fills index 0 and the case's words
        // follow from index 1.
        std::vector<std::string> arguments = {"Norvel2Helper"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto parsed = parseSystemHelperArguments(arguments);
        if (c.failure.empty()) {
            const auto* ok = std::get_if<SystemHelperArguments>(&parsed);
            ASSERT_NE(ok, nullptr) << testing::PrintToString(c.arguments);
            // `*c.owner` is dereferenced only in the success branch, and every success row sets an
            // owner.
            EXPECT_EQ(ok->owner, *c.owner);
            // This compares two optionals, so a row without a target also proves that no target
            // was parsed.
            EXPECT_EQ(ok->permittedTargetPID, c.target);
        } else {
            const auto* error = std::get_if<SystemHelperArgumentError>(&parsed);
            ASSERT_NE(error, nullptr) << testing::PrintToString(c.arguments);
            EXPECT_EQ(error->line, c.failure);
        }
    }
}

// Each kind must map to its own fixed code and message, for example `pasteBusy` to PASTE_BUSY. The
// desktop test expects that same payload from a second paste.
TEST(SystemErrorsTest, EveryKindHasItsCodeAndMessage) {
    struct Case {
        SystemErrorKind kind;
        std::string_view code;
        std::string_view message;
    };
    for (const auto& c : std::vector<Case>{
             {SystemErrorKind::unsupportedCommand, "UNSUPPORTED_COMMAND", "Unbekannter Helferauftrag."},
             {SystemErrorKind::pasteBusy, "PASTE_BUSY", "Einfügen ist bereits aktiv."},
             {SystemErrorKind::clipboardWriteFailed, "CLIPBOARD_WRITE_FAILED", "Zwischenablage nicht verfügbar."},
             {SystemErrorKind::outputVolumeUnavailable, "OUTPUT_VOLUME_UNAVAILABLE",
              "Systemlautstärke konnte nicht geändert werden."},
             {SystemErrorKind::browserAccessFailed, "BROWSER_ACCESS_FAILED",
              "Browser-Freigabe konnte nicht geändert werden."},
             {SystemErrorKind::captureFailed, "CAPTURE_FAILED", "Aufnahme im Helfer nicht möglich."},
         }) {
        const auto error = systemWireError(c.kind);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
}

}  // namespace
}  // namespace norvel2
