/*
 * Drives WhisperCppEngine through a WhisperLibrary built from lambdas, so each library call can be
 * scripted and counted. It also tests decodingThreadCount, WhisperDecodeSettings and the two
 * callbacks directly. The lambdas reach the per-test FakeWhisper through the global fake, which
 * SetUp points at the fixture's state and TearDown clears, so an engine may only be driven between
 * the two. A test sets fields such as segments, status or during before a call, then reads what
 * the library received, such as lastParams.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/ComputeThreads.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "RestrictedProcessors.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// A scripted stand-in for the library behind the engine's seam.
struct FakeWhisper {
    // Counts the contexts currently open: load raises it and free lowers it, so 0 after unload or
    // destruction means every context was freed.
    int contexts = 0;  // alive
    int loads = 0;
    int fullCalls = 0;
    bool failLoad = false;
    bool lastFlashAttention = false;
    // This is the return value of full(); a nonzero value makes the engine report inferenceFailed.
    int status = 0;
    // The texts handed out by segment index. A nullptr entry is allowed, and the engine joins the
    // text around it.
    std::vector<const char*> segments;
    // Lets a test act in the middle of a decode, for example by cancelling and then invoking the
    // callbacks from the received params.
    std::function<void(const whisper_full_params&)> during;  // runs inside full()
    std::optional<whisper_full_params> lastParams;
    std::string lastPrompt;
    std::optional<std::string> lastLanguage;
};

FakeWhisper* fake = nullptr;
// Every successful load returns this value. The scripted functions ignore the pointer they are
// given, so only the fact that it is non-null matters.
whisper_context* const kContext = reinterpret_cast<whisper_context*>(0x1);

// Positional initialisation, in this order: load, free, full, segment count and segment text.
const WhisperLibrary fakeLibrary{
    [](const char*, whisper_context_params params, WhisperLoadWeighing&) -> whisper_context* {
        ++fake->loads;
        fake->lastFlashAttention = params.flash_attn;
        // A failed load returns null before a context is counted, so only successful loads change
        // contexts.
        if (fake->failLoad) return nullptr;
        ++fake->contexts;
        return kContext;
    },
    [](whisper_context*) { --fake->contexts; },
    [](whisper_context*, whisper_full_params params, const float*, int) {
        ++fake->fullCalls;
        fake->lastParams = params;
        // The "<null>" marker keeps a null prompt distinct from an empty one.
        fake->lastPrompt = params.initial_prompt ? params.initial_prompt : "<null>";
        fake->lastLanguage = params.language ? std::optional<std::string>(params.language) : std::nullopt;
        if (fake->during) fake->during(params);
        return fake->status;
    },
    [](whisper_context*) { return static_cast<int>(fake->segments.size()); },
    [](whisper_context*, int i) { return fake->segments[static_cast<size_t>(i)]; },
};

class WhisperCppEngineTest : public ::testing::Test {
protected:
    void SetUp() override { fake = &state; }
    void TearDown() override { fake = nullptr; }
    // Transcribes 1600 zero samples, using a fresh uncancelled token unless the test passes its
    // own.
    std::string run(WhisperCppEngine& engine, std::shared_ptr<Cancellation> token = std::make_shared<Cancellation>(),
                    std::vector<std::string> vocabulary = {}, std::optional<std::string> language = std::nullopt) {
        return engine.transcribe(std::vector<float>(1600, 0.0f), language, vocabulary, token);
    }
    FakeWhisper state;
};

using test::codeOf;

}  // namespace

TEST(WhisperCppSettingsTest, DecodingThreads) {
    // The thread count is the processor count less two, at least one and at most eight. So 4 gives
    // 2, 10 gives 8, 16 is capped at 8, and 0 to 3 all give 1.
    const std::vector<std::pair<unsigned, int>> table = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {10, 8}, {16, 8}, {0, 1}};
    for (const auto& [processors, threads] : table) EXPECT_EQ(decodingThreadCount(processors), threads) << processors;
}

TEST(WhisperCppSettingsTest, LanguageAndPromptRules) {
    struct Case {
        std::optional<std::string> language;
        std::vector<std::string> vocabulary;
        const char* expectedLanguage;  // nullptr: detect
        const char* expectedPrompt;    // nullptr: no prompt
    };
    // Only the exact string "auto" means detection; "Auto" and "" pass through as given. Terms are
    // joined with ", " and empty terms are kept, so {"a", "", "b"} gives "a, , b". An empty
    // vocabulary leaves no prompt.
    const std::vector<Case> cases = {
        {std::nullopt, {}, nullptr, nullptr},
        {"auto", {"Norvel"}, nullptr, "Norvel"},
        {"de", {"Alpha", "Beta"}, "de", "Alpha, Beta"},
        {"", {}, "", nullptr},
        {"Auto", {}, "Auto", nullptr},
        {"yue", {"a", "", "b"}, "yue", "a, , b"},
    };
    for (const auto& c : cases) {
        // 10 processors give 8 decoding threads, matching the table in DecodingThreads.
        WhisperDecodeSettings settings(c.language, c.vocabulary, 10, std::stop_token{});
        const auto& p = settings.params();
        if (c.expectedLanguage) {
            ASSERT_NE(p.language, nullptr);
            EXPECT_STREQ(p.language, c.expectedLanguage);
        } else {
            EXPECT_EQ(p.language, nullptr);
        }
        if (c.expectedPrompt) {
            ASSERT_NE(p.initial_prompt, nullptr);
            EXPECT_STREQ(p.initial_prompt, c.expectedPrompt);
        } else {
            EXPECT_EQ(p.initial_prompt, nullptr);
        }
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.n_threads, 8);
        EXPECT_FALSE(p.translate);
        EXPECT_TRUE(p.no_context);
        EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
        EXPECT_EQ(p.encoder_begin_callback, &whisperEncoderBegin);
        EXPECT_EQ(p.abort_callback, &whisperAbort);
        // Both callbacks receive the settings' own stop object, so params are usable only while
        // settings is alive.
        EXPECT_EQ(p.encoder_begin_callback_user_data, &settings.stop());
        EXPECT_EQ(p.abort_callback_user_data, &settings.stop());
        // Everything else stays whisper.cpp's default.
        const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.no_timestamps, defaults.no_timestamps);
        EXPECT_EQ(p.single_segment, defaults.single_segment);
        EXPECT_EQ(p.temperature, defaults.temperature);
        EXPECT_EQ(p.temperature_inc, defaults.temperature_inc);
        EXPECT_EQ(p.token_timestamps, defaults.token_timestamps);
        EXPECT_EQ(p.prompt_tokens, nullptr);
        EXPECT_EQ(p.grammar_rules, nullptr);
    }
}

TEST(WhisperCppSettingsTest, CallbacksAndTheirLines) {
    test::StandardErrorCapture capture;
    Cancellation cancellation;
    WhisperDecodeStop token(cancellation.stopToken());
    // Without user data, both encoder-begin and abort return false, and neither writes a line.
    EXPECT_FALSE(whisperEncoderBegin(nullptr, nullptr, nullptr));
    EXPECT_FALSE(whisperAbort(nullptr));
    EXPECT_FALSE(whisperAbort(&token));
    EXPECT_EQ(capture.text(), "");
    // Before the cancel, encoder-begin approves. After it, encoder-begin refuses but still writes
    // its started line, and each abort poll returns true and writes one abort line.
    EXPECT_TRUE(whisperEncoderBegin(nullptr, nullptr, &token));
    cancellation.cancel();
    EXPECT_FALSE(whisperEncoderBegin(nullptr, nullptr, &token));
    EXPECT_TRUE(whisperAbort(&token));
    EXPECT_TRUE(whisperAbort(&token));
    EXPECT_EQ(capture.text(),
              "INFERENCE_ENCODER_STARTED\nINFERENCE_ENCODER_STARTED\nINFERENCE_ABORTED\nINFERENCE_ABORTED\n");
    // The abort callback has reported it: the end of the decode adds no further line.
    EXPECT_TRUE(token.endedCancelled());
    EXPECT_EQ(capture.count("INFERENCE_ABORTED"), 2u);
}

TEST_F(WhisperCppEngineTest, SegmentsAreJoinedAsTheyAreAndTrimmedOutside) {
    WhisperCppEngine engine(fakeLibrary, 4);
    engine.load("model.bin");
    // Loading requests flash attention.
    EXPECT_TRUE(state.lastFlashAttention);
    state.segments = {" Guten Tag.", nullptr, " Wie geht's?\n"};
    // The null segment adds nothing, segments are joined unchanged, and only the ends of the
    // result are trimmed. An engine built for 4 processors decodes on 2 threads.
    EXPECT_EQ(run(engine), "Guten Tag. Wie geht's?");
    EXPECT_EQ(state.lastParams->n_threads, 2);
    state.segments = {};
    EXPECT_EQ(run(engine), "");
    state.segments = {"\xC2\xA0 x \xE2\x80\xA8"};  // no-break space and line separator trimmed too
    EXPECT_EQ(run(engine), "x");
}

// A process started on one core of the machine's many decodes on one thread, not on as many
// as the machine has less two, which would only wait for each other.
TEST_F(WhisperCppEngineTest, ThreadsFollowTheProcessorsTheProcessMayUse) {
    test::onThreadWithProcessors(1, [&] {
        // With no count given, the engine takes it from the processors this thread may use, here
        // one.
        WhisperCppEngine engine(fakeLibrary);
        engine.load("model.bin");
        run(engine);
    });
    ASSERT_TRUE(state.lastParams);
    EXPECT_EQ(state.lastParams->n_threads, 1);
}

TEST_F(WhisperCppEngineTest, FailuresAndCancellation) {
    WhisperCppEngine engine(fakeLibrary, 4);
    EXPECT_EQ(codeOf([&] { run(engine); }), EngineError::modelUnavailable);
    engine.load("model.bin");

    // A nonzero status from full(), here -1, is reported as inferenceFailed.
    state.status = -1;
    EXPECT_EQ(codeOf([&] { run(engine); }), EngineError::inferenceFailed);

    // Cancelled before: whisper.cpp is not asked.
    auto before = std::make_shared<Cancellation>();
    before->cancel();
    const int calls = state.fullCalls;
    EXPECT_EQ(run(engine, before), "");
    EXPECT_EQ(state.fullCalls, calls);

    // Cancelled during: empty text whatever the library answered, and the abort line.
    test::StandardErrorCapture capture;
    auto during = std::make_shared<Cancellation>();
    state.segments = {"text"};
    // Cancels from inside full(). The engine must discard the returned "text", and the abort poll
    // must report the cancel.
    state.during = [&](const whisper_full_params& p) {
        during->cancel();
        EXPECT_TRUE(p.abort_callback(p.abort_callback_user_data));
    };
    EXPECT_EQ(run(engine, during), "");
    EXPECT_GE(capture.count("INFERENCE_ABORTED"), 1u);
}

TEST_F(WhisperCppEngineTest, ACancelledDecodeAlwaysLeavesTheAbortLine) {
    // However whisper.cpp learns of the cancel, the transcription ends with an empty text and
    // exactly one "INFERENCE_ABORTED" when no abort poll wrote one.
    WhisperCppEngine engine(fakeLibrary, 4);
    engine.load("model.bin");
    state.segments = {"text of the windows before"};
    struct Case {
        const char* name;
        std::function<void(const whisper_full_params&, Cancellation&)> during;
        std::size_t abortLines;
    };
    // abortLines is 1 when no poll reported the cancel, so the engine writes the line at the end.
    // It is 2 when both abort polls already wrote it and the end adds none.
    const std::vector<Case> cases = {
        {"between two windows: the encoder-begin callback stops the decode",
         [](const whisper_full_params& p, Cancellation& c) {
             EXPECT_TRUE(p.encoder_begin_callback(nullptr, nullptr, p.encoder_begin_callback_user_data));
             c.cancel();
             EXPECT_FALSE(p.encoder_begin_callback(nullptr, nullptr, p.encoder_begin_callback_user_data));
         },
         1},
        {"after the last poll: the decode ends normally",
         [](const whisper_full_params& p, Cancellation& c) {
             EXPECT_FALSE(p.abort_callback(p.abort_callback_user_data));
             c.cancel();
         },
         1},
        {"inside a computation: every abort poll reports, the end adds nothing",
         [](const whisper_full_params& p, Cancellation& c) {
             c.cancel();
             EXPECT_TRUE(p.abort_callback(p.abort_callback_user_data));
             EXPECT_TRUE(p.abort_callback(p.abort_callback_user_data));
         },
         2},
    };
    for (const auto& c : cases) {
        auto cancellation = std::make_shared<Cancellation>();
        // The lambda captures c and cancellation by reference; both live until the end of this
        // iteration, after the run has finished.
        state.during = [&](const whisper_full_params& p) { c.during(p, *cancellation); };
        test::StandardErrorCapture capture;
        EXPECT_EQ(run(engine, cancellation), "") << c.name;
        EXPECT_EQ(capture.count("INFERENCE_ABORTED"), c.abortLines) << c.name;
    }
    // Not cancelled: no abort line.
    state.during = nullptr;
    test::StandardErrorCapture capture;
    // The same segments come back intact when there is no cancel.
    EXPECT_EQ(run(engine), "text of the windows before");
    EXPECT_EQ(capture.count("INFERENCE_ABORTED"), 0u);
}

TEST_F(WhisperCppEngineTest, EmptySamplesNeverReachTheLibrary) {
    WhisperCppEngine engine(fakeLibrary, 4);
    engine.load("model.bin");
    state.segments = {"earlier text"};
    EXPECT_EQ(run(engine), "earlier text");
    const int calls = state.fullCalls;
    // Even after a successful decode, empty samples return "" and full() is not called again.
    EXPECT_EQ(engine.transcribe({}, std::nullopt, {}, std::make_shared<Cancellation>()), "");
    EXPECT_EQ(state.fullCalls, calls);
}

TEST_F(WhisperCppEngineTest, AnUntokenedCallStillDecodes) {
    WhisperCppEngine engine(fakeLibrary, 4);
    engine.load("model.bin");
    state.segments = {"x"};
    state.during = [](const whisper_full_params& p) {
        EXPECT_TRUE(p.encoder_begin_callback(nullptr, nullptr, p.encoder_begin_callback_user_data));
    };
    test::StandardErrorCapture capture;
    // A null token still decodes: encoder-begin receives user data that approves, and the segment
    // comes back.
    EXPECT_EQ(engine.transcribe(std::vector<float>(10), std::nullopt, {}, nullptr), "x");
}

TEST_F(WhisperCppEngineTest, LoadFreesTheOldContextAndAFailedLoadLeavesNone) {
    {
        WhisperCppEngine engine(fakeLibrary, 4);
        engine.load("a.bin");
        // Loading again frees the first context, so only one stays open.
        engine.load("b.bin");
        EXPECT_EQ(state.contexts, 1);
        state.failLoad = true;
        // A failed load also frees the context loaded before it, leaving none open and the engine
        // unloaded.
        EXPECT_EQ(codeOf([&] { engine.load("missing.bin"); }), EngineError::modelLoadFailed);
        EXPECT_EQ(state.contexts, 0);
        EXPECT_FALSE(engine.loaded());
        EXPECT_EQ(codeOf([&] { run(engine); }), EngineError::modelUnavailable);
        state.failLoad = false;
        engine.load("c.bin");
        engine.unload();
        // A second unload changes nothing.
        engine.unload();
        EXPECT_EQ(state.contexts, 0);
        engine.load("d.bin");
    }
    // The destructor frees the context opened for d.bin.
    EXPECT_EQ(state.contexts, 0);  // freed with the engine
}
