/*
 * Tests how AppleTextProcessor decides whether a system language model can be used and how it
 * sends one text through it. A ScriptedSystemLanguageModel is built from a supported flag, an
 * available flag and a function that answers each request, and it reports how often it was asked
 * about availability and how many sessions it opened. process takes a model, the text, the
 * instructions and a Cancellation. The overloads without a model use a process-wide model that
 * installSystemLanguageModel replaces, and installing nullptr resets it.
 */
#include "Norvel2Engine/Text/AppleTextProcessor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace norvel2;

namespace {

// Wraps the prompt in angle brackets, so the output shows which text reached the model: "hallo"
// comes back as "<hallo>".
std::shared_ptr<ScriptedSystemLanguageModel> echoModel(bool supported = true, bool available = true) {
    return std::make_shared<ScriptedSystemLanguageModel>(
        supported, available, [](const ScriptedSystemLanguageModel::Request& r) { return "<" + r.prompt + ">"; });
}

}  // namespace

TEST(AppleTextProcessorTest, Availability) {
    // Unsupported but available: available() checks support first, so an unsupported model is
    // refused without any availability query.
    auto old = echoModel(false, true);
    EXPECT_FALSE(AppleTextProcessor::available(*old));
    EXPECT_EQ(old->availabilityQueries(), 0);  // an older system is not asked about the model
    EXPECT_FALSE(AppleTextProcessor::available(*echoModel(true, false)));
    EXPECT_TRUE(AppleTextProcessor::available(*echoModel(true, true)));
    // This OS has no system language model.
    EXPECT_FALSE(AppleTextProcessor::available());
}

TEST(AppleTextProcessorTest, EachRequestIsAFreshSessionWithThePromptAsInstructions) {
    std::vector<ScriptedSystemLanguageModel::Request> seen;
    auto model = std::make_shared<ScriptedSystemLanguageModel>(true, true, [&](const auto& request) {
        seen.push_back(request);
        return std::string("  Answer\n");
    });
    Cancellation task;
    // The leading spaces and the newline survive, so process does not trim the answer, and an
    // empty text is still sent.
    EXPECT_EQ(AppleTextProcessor::process(*model, "", "Korrigiere.", task), "  Answer\n");  // unchanged
    EXPECT_EQ(AppleTextProcessor::process(*model, "zwei", "Kürze.", task), "  Answer\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].prompt, "");
    EXPECT_EQ(seen[0].instructions, "Korrigiere.");
    EXPECT_EQ(seen[0].useCase, LanguageModelUseCase::general);
    EXPECT_EQ(seen[0].guardrails, LanguageModelGuardrails::permissiveContentTransformations);
    // No sampling, temperature or token limit is set, so the model's own defaults apply.
    EXPECT_FALSE(seen[0].options.sampling || seen[0].options.temperature || seen[0].options.maximumResponseTokens);
    // The second call is in session 2, so each call to process opens a new session instead of
    // reusing one.
    EXPECT_EQ(seen[1].session, 2);
    EXPECT_EQ(seen[1].instructions, "Kürze.");
}

TEST(AppleTextProcessorTest, ErrorsAndCancellation) {
    Cancellation task;
    auto unavailable = echoModel(false, false);
    EXPECT_THROW(AppleTextProcessor::process(*unavailable, "x", "p", task), AppleTextError);
    EXPECT_EQ(unavailable->sessionsMade(), 0);
    EXPECT_THROW(AppleTextProcessor::process("x", "p", task), AppleTextError);  // this OS

    auto failing = std::make_shared<ScriptedSystemLanguageModel>(
        true, true, [](const auto&) -> std::string { throw std::runtime_error("model failed"); });
    // An error from the model passes through as runtime_error and is not wrapped in
    // AppleTextError.
    EXPECT_THROW(AppleTextProcessor::process(*failing, "x", "p", task), std::runtime_error);

    // Cancelled before: not even an unavailable model is consulted.
    Cancellation before;
    before.cancel();
    // Cancellation is checked before availability, so this throws CancellationError and not
    // AppleTextError.
    EXPECT_THROW(AppleTextProcessor::process(*unavailable, "x", "p", before), CancellationError);
    auto model = echoModel();
    EXPECT_THROW(AppleTextProcessor::process(*model, "x", "p", before), CancellationError);
    EXPECT_EQ(model->sessionsMade(), 0);

    // Cancelled while the model answers: the answer is dropped.
    Cancellation during;
    auto slow = std::make_shared<ScriptedSystemLanguageModel>(true, true, [&](const auto&) {
        // The task is cancelled only after the model has been called, so process must check the
        // task again after the answer and throw instead of returning "answer".
        during.cancel();
        return std::string("answer");
    });
    EXPECT_THROW(AppleTextProcessor::process(*slow, "x", "p", during), CancellationError);
}

TEST(AppleTextProcessorTest, InstalledModelIsUsed) {
    // Replaces the model used by the overloads without a model; it is reset at the end so that
    // later tests see this OS's model again.
    installSystemLanguageModel(echoModel());
    Cancellation task;
    EXPECT_TRUE(AppleTextProcessor::available());
    EXPECT_EQ(AppleTextProcessor::process("hallo", "p", task), "<hallo>");
    installSystemLanguageModel(nullptr);  // back to this OS's model
    EXPECT_FALSE(AppleTextProcessor::available());
}
