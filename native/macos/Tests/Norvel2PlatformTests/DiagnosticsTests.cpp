/*
 * Checks that writeDiagnosticLine puts its text, followed by exactly one newline, on standard
 * error.
 */
#include <gtest/gtest.h>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {
namespace {

TEST(DiagnosticsTest, WritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    writeDiagnosticLine("INVALID_FRAME");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "INVALID_FRAME\n");
}

}  // namespace
}  // namespace norvel2
