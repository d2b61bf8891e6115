// The vocabulary prompt is cut to the part whisper.cpp uses; the tokens it decodes with must
// stay exactly those of the whole prompt, whatever the terms hold.

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

std::vector<std::string> terms(int count, const std::function<std::string(int)>& term) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(term(i));
    return out;
}

// Joins the terms with ", ", the separator the engine uses (as "Norvel, Sibilo" shows below), so
// prompts can be compared with the whole text.
std::string joined(const std::vector<std::string>& vocabulary) {
    std::string out;
    for (std::size_t i = 0; i < vocabulary.size(); ++i) out += (i > 0 ? ", " : "") + vocabulary[i];
    return out;
}

// Opens one real context on a generated tiny model for the whole suite, only to tokenize prompts,
// and frees it in TearDownTestSuite.
class WhisperCppPromptModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        silenceSpeechLibraryLogs();
        folder = new test::TemporaryFolder();
        writeWhisperModel(folder->path() / "tiny.bin");
        // The context is created directly through the library API rather than the engine, so the
        // tests can call whisper_tokenize themselves.
        context =
            whisper_init_from_file_with_params((folder->path() / "tiny.bin").c_str(), whisper_context_default_params());
    }
    static void TearDownTestSuite() {
        whisper_free(context);
        delete folder;
    }
    static std::vector<whisper_token> tokens(const std::string& text) {
        // The buffer allows one token per byte plus one. A negative count from whisper_tokenize is
        // clamped, leaving an empty vector.
        std::vector<whisper_token> out(text.size() + 1);
        const int count = whisper_tokenize(context, text.c_str(), out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<std::size_t>(std::max(count, 0)));
        return out;
    }
    static test::TemporaryFolder* folder;
    static whisper_context* context;
};
test::TemporaryFolder* WhisperCppPromptModelTest::folder = nullptr;
whisper_context* WhisperCppPromptModelTest::context = nullptr;

}  // namespace

TEST_F(WhisperCppPromptModelTest, TheBoundedPromptEndsInTheSameTokensAsTheWholeOne) {
    ASSERT_NE(context, nullptr);
    // The number of prompt tokens the library keeps: the smaller of the default n_max_text_ctx and
    // half the text context, less one. With a 448 context and a larger default, that is 224 - 1 =
    // 223.
    const int used =
        std::min(whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_max_text_ctx, whisper_n_text_ctx(context) / 2) -
        1;
    struct Case {
        const char* name;
        std::vector<std::string> vocabulary;
    };
    // Each case tests a place where a cut could tokenize differently from the whole text: long
    // multibyte terms, punctuation, leading spaces and contractions, terms holding ", ", a NUL,
    // and vocabularies too short, or a single term too long, to cut at a separator.
    const std::vector<Case> cases = {
        {"short words", terms(1000, [](int i) { return "term" + std::to_string(i); })},
        {"long Cyrillic terms", terms(150, [](int) { return repeat("\xD0\xB0\xD0\xB1", 128); })},
        {"terms ending in punctuation", terms(400, [](int i) { return "(x" + std::to_string(i) + ")!"; })},
        {"terms beginning with spaces or contractions",
         terms(400, [](int i) { return i % 2 ? "  spaced out" : "'s it's"; })},
        {"terms holding their own comma", terms(400, [](int i) { return "a, b" + std::to_string(i) + ",c"; })},
        {"emoji and digits", terms(400, [](int i) { return "\xF0\x9F\x98\x80" + std::to_string(i * 7); })},
        {"a NUL inside",
         [] {
             auto v = terms(600, [](int i) { return "w" + std::to_string(i); });
             // The library reads the whole prompt only up to this NUL, so the comparison below
             // uses that prefix.
             v[500] = std::string("be\0fore", 7);
             return v;
         }()},
        {"too short to bound", {"Norvel", "Sibilo"}},
        {"one huge term", {repeat("x", 1000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = joined(c.vocabulary);
        // Tokens are counted with the real tokenizer, so the cut is measured the way the library
        // will measure it.
        const std::string bounded = boundedWhisperPrompt(
            whole, used, [](const std::string& text) { return static_cast<int>(tokens(text).size()); });
        // What the library reads of the whole prompt: up to its first NUL.
        const std::vector<whisper_token> all = tokens(whole.c_str());
        const std::vector<whisper_token> kept = tokens(bounded);
        // Only the last take tokens are compared: the tokens the library keeps from the whole
        // prompt must also end the bounded one.
        const std::size_t take = std::min<std::size_t>(all.size(), static_cast<std::size_t>(used));
        ASSERT_GE(kept.size(), take);
        EXPECT_TRUE(std::equal(all.end() - static_cast<std::ptrdiff_t>(take), all.end(),
                               kept.end() - static_cast<std::ptrdiff_t>(take)));
        // The same split seen from the front: the text up to a comma before a space begins
        // with the tokens of the whole text.
        const std::string front = " " + whole.substr(0, whole.find('\0'));
        // The search starts a third of the way in, so the head is a real prefix and not just the
        // first term.
        const std::size_t comma = front.find(", ", front.size() / 3);
        if (comma != std::string::npos) {
            const std::vector<whisper_token> head = tokens(front.substr(0, comma + 1));
            const std::vector<whisper_token> full = tokens(front);
            ASSERT_LE(head.size(), full.size());
            EXPECT_TRUE(std::equal(head.begin(), head.end(), full.begin()));
        }
        // Many terms: only the last few reach the tokenizer.
        if (c.vocabulary.size() > 100) {
            // With more than 100 terms, the cut must drop more than half of the text.
            EXPECT_LT(bounded.size(), whole.size() / 2);
        }
    }
}

namespace {

std::string promptSeen;
int tokenCounts = 0;

// One token per byte, a text context of 448: 223 prompt tokens are used.
const WhisperLibrary kCountingLibrary{
    [](const char*, whisper_context_params, WhisperLoadWeighing&) { return reinterpret_cast<whisper_context*>(0x1); },
    [](whisper_context*) {},
    [](whisper_context*, whisper_full_params params, const float*, int) {
        // Records the prompt full() received; the library answers 0 with no segments.
        promptSeen = params.initial_prompt ? params.initial_prompt : "<null>";
        return 0;
    },
    [](whisper_context*) { return 0; },
    [](whisper_context*, int) -> const char* { return nullptr; },
    [](whisper_context*) { return 448; },
    [](whisper_context*, const char* text) {
        // Counts each call of the token counter, which reports one token per byte.
        ++tokenCounts;
        return static_cast<int>(std::string(text).size());
    },
};

}  // namespace

TEST(WhisperCppPromptTest, TheEngineHandsOverOnlyTheUsedEndOfALongVocabulary) {
    WhisperCppEngine engine(kCountingLibrary, 4);
    engine.load("/models/ggml.bin");
    const auto vocabulary = terms(1024, [](int i) { return "term-" + std::to_string(i); });
    engine.transcribe(std::vector<float>(160, 0.0f), std::nullopt, vocabulary, std::make_shared<Cancellation>());
    // The shortest tail after a ", " with 223 bytes, so 223 tokens here.
    ASSERT_GE(promptSeen.size(), 223u);
    EXPECT_LT(promptSeen.size(), 223u + 12);
    EXPECT_EQ(promptSeen.front(), ' ');
    EXPECT_TRUE(joined(vocabulary).ends_with(promptSeen));
    // A long vocabulary is measured only once.
    EXPECT_EQ(tokenCounts, 1);

    // A short vocabulary goes whole, uncounted.
    tokenCounts = 0;
    engine.transcribe(std::vector<float>(160, 0.0f), std::nullopt, {"Norvel", "Sibilo"},
                      std::make_shared<Cancellation>());
    // This prompt needs no cut, so it is passed joined and the counter is never called.
    EXPECT_EQ(promptSeen, "Norvel, Sibilo");
    EXPECT_EQ(tokenCounts, 0);
}
