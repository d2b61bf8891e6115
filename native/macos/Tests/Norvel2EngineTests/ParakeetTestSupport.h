/*
 * Test doubles and helpers shared by the Parakeet tests: model-folder layout functions, a
 * ScriptedRecognizer whose calls and answers live in a shared Script, a simulated CTC model,
 * tokenizer and loader built from a spoken text, token timings aligned to that model's frames, and
 * a ThreadShortage that refuses threads until it is ended. The CTC pieces share one frame layout,
 * so for the same spoken words timingsFor yields times that line up with
 * SimulatedCtcModel::framesFor.
 */
#pragma once

#include "Eventually.h"
#include "Norvel2Engine/Parakeet/CtcModel.h"
#include "Norvel2Engine/Parakeet/PreloadedValue.h"
#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"
#include "TemporaryFolder.h"

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace norvel2::test {

inline void writeFile(const std::filesystem::path& file, const std::string& content) {
    TemporaryFolder::write(file, content);
}

// The five entries of a Parakeet model folder (model parts as folders, as compiled models are).
inline void makeModelEntries(const std::filesystem::path& folder,
                             const std::string& vocabulary = R"({"0":"<unk>","1":"▁a"})") {
    // The four compiled models become empty directories and the vocabulary becomes a file, giving
    // the five entries the engine's folder check looks for; the default vocabulary maps id 1 to
    // ▁a.
    for (const char* part :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
        std::filesystem::create_directories(folder / part);
    writeFile(folder / "parakeet_vocab.json", vocabulary);
}

// A scripted transducer recogniser: answers each decode from `answer` and records what it got.
class ScriptedRecognizer final : public TransducerRecognizer {
public:
    struct Call {
        std::size_t sampleCount = 0;
        std::optional<LanguageHint> hint;
        int layerCount = 0;
    };
    // Shared between the test and every recogniser built on it. mutex guards the call log, models,
    // answer and cleanup count, while decoding is atomic so tests can poll it without taking the
    // lock.
    struct Script {
        std::mutex mutex;
        std::vector<Call> calls;
        std::optional<ParakeetModelSet> models;
        std::function<TransducerResult(const Call&, std::stop_token)> answer;
        bool failLoad = false;
        int cleanups = 0;
        std::atomic<bool> decoding{false};
    };

    explicit ScriptedRecognizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void loadModels(const ParakeetModelSet& models) override {
        std::lock_guard lock(script_->mutex);
        if (script_->failLoad) throw TransducerError("scripted load failure");
        script_->models = models;
    }
    int decoderLayerCount() const override { return 2; }
    std::unique_ptr<DecoderState> makeDecoderState(int layerCount) override {
        // Remembered so that the next transcribe call can report the layer count the engine asked
        // for.
        lastLayers_ = layerCount;
        return std::make_unique<DecoderState>();
    }
    TransducerResult transcribe(const std::vector<float>& samples, DecoderState&, std::optional<LanguageHint> hint,
                                std::stop_token stop) override {
        // The answer is copied under the lock and called outside it, so an answer that blocks on
        // the stop token does not stall calls() or other threads.
        Call call{samples.size(), hint, lastLayers_};
        std::function<TransducerResult(const Call&, std::stop_token)> answer;
        {
            std::lock_guard lock(script_->mutex);
            script_->calls.push_back(call);
            answer = script_->answer;
        }
        // decoding stays true while the answer runs and is cleared by Done's destructor whether
        // the answer returns or throws.
        script_->decoding = true;
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{script_->decoding};
        // With no answer set, a decode returns empty text with confidence 0.5.
        if (!answer) return TransducerResult{"", 0.5f, std::vector<TokenTiming>{}};
        return answer(call, stop);
    }
    void cleanup() override {
        std::lock_guard lock(script_->mutex);
        ++script_->cleanups;
    }

private:
    std::shared_ptr<Script> script_;
    int lastLayers_ = 0;
};

// A simulated CTC model over the letters a-z (ids 0-25, blank 26): the frames come from a
// spoken text, two frames per letter and one blank frame between words.
class SimulatedCtcModel final : public CtcModelSet {
public:
    // Seconds per frame, which timingsFor uses to turn frame indexes into times.
    static constexpr double frameDuration = 0.04;
    static constexpr int letters = 26;

    explicit SimulatedCtcModel(std::string spoken) : frames_(framesFor(spoken)) {}

    int vocabularySize() const override { return letters; }
    CtcFrames logProbabilities(const std::vector<float>&, std::stop_token) const override {
        // Counts queries through a mutable atomic because logProbabilities is const.
        ++calls;
        return frames_;
    }

    // Frame index where the given word (by position) starts and ends in the spoken text.
    static CtcFrames framesFor(const std::string& spoken) {
        CtcFrames frames;
        frames.frameDuration = frameDuration;
        // Each row gives log 0.97 to one id and log 0.001 to the other 26 of its 27 columns (26
        // letters plus the blank at index 26).
        const auto row = [](int hot) {
            std::vector<float> r(letters + 1, std::log(0.001f));
            r[static_cast<std::size_t>(hot)] = std::log(0.97f);
            return r;
        };
        // Frames open and close with a blank; for example, "hi yo" gives blank, h, h, i, i, blank,
        // y, y, o, o, blank, which is eleven frames.
        frames.logProbabilities.push_back(row(letters));
        for (char c : spoken) {
            if (c == ' ') {
                frames.logProbabilities.push_back(row(letters));
                continue;
            }
            const int id = std::tolower(static_cast<unsigned char>(c)) - 'a';
            // Characters that are neither letters nor spaces add no frame.
            if (id < 0 || id >= letters) continue;
            frames.logProbabilities.push_back(row(id));
            frames.logProbabilities.push_back(row(id));
        }
        frames.logProbabilities.push_back(row(letters));
        return frames;
    }

    mutable std::atomic<int> calls{0};

private:
    CtcFrames frames_;
};

// Letters a-z, one token each; anything else encodes to nothing.
class LetterTokenizer final : public CtcTokenizer {
public:
    std::vector<std::int32_t> encode(const std::string& text) const override {
        std::vector<std::int32_t> ids;
        for (char c : text) {
            const int id = std::tolower(static_cast<unsigned char>(c)) - 'a';
            if (id >= 0 && id < SimulatedCtcModel::letters) ids.push_back(id);
        }
        return ids;
    }
};

// Token timings for a transcript in the simulated model's frame layout of the same word
// lengths: each word is one token starting with the word marker.
inline std::vector<TokenTiming> timingsFor(const std::string& spoken, const std::string& transcript) {
    std::vector<TokenTiming> timings;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // frames of each spoken word
    // Walks spoken in the same layout as framesFor, starting at frame 1 after the leading blank.
    // For "hello world", hello spans frames 1-10, the space takes frame 11 and world spans 12-21.
    std::size_t frame = 1;
    std::size_t start = frame;
    bool inWord = false;
    // The appended space closes the last word, so its span is recorded too.
    for (char c : spoken + " ") {
        if (c == ' ') {
            if (inWord) spans.emplace_back(start, frame - 1);
            frame += 1;
            inWord = false;
            continue;
        }
        if (!inWord) start = frame;
        inWord = true;
        frame += 2;
    }
    std::size_t word = 0;
    std::size_t at = 0;
    while (at < transcript.size()) {
        while (at < transcript.size() && transcript[at] == ' ') ++at;
        std::size_t end = transcript.find(' ', at);
        if (end == std::string::npos) end = transcript.size();
        // Stops once only spaces remain, where no further word exists.
        if (end == at) break;
        // Transcript words beyond the spoken ones reuse the last spoken span.
        const auto span = word < spans.size() ? spans[word] : spans.back();
        // The end time is the frame after the span times frameDuration, so frames 1-10 give 0.04 s
        // to 0.44 s.
        timings.push_back(TokenTiming{"\xE2\x96\x81" + transcript.substr(at, end - at), 0,
                                      double(span.first) * SimulatedCtcModel::frameDuration,
                                      double(span.second + 1) * SimulatedCtcModel::frameDuration, 0.9f});
        ++word;
        at = end;
    }
    return timings;
}

// A loader of simulated CTC pairs that counts its loads and can fail or hold a load open.
class SimulatedCtcLoader final : public CtcModelLoader {
public:
    explicit SimulatedCtcLoader(std::string spoken) : spoken_(std::move(spoken)) {}

    std::shared_ptr<const CtcModelSet> loadModels(const std::filesystem::path& folder, CtcModelVariant,
                                                  std::stop_token stop) override {
        // The load is recorded and announced before the wait, so a test can see that it has
        // started while setHold(true) keeps it open; a stop request also releases it.
        std::unique_lock lock(mutex);
        ++modelLoads;
        folders.push_back(folder);
        changed.notify_all();
        changed.wait(lock, [&] { return !holdLoads || stop.stop_requested(); });
        // failLoads is checked only after the hold releases, so a held load fails when it is let
        // go.
        if (failLoads) throw std::runtime_error("simulated model load failure");
        auto model = std::make_shared<SimulatedCtcModel>(spoken_);
        // Keeps the newest model so tests can reach its calls counter.
        lastModel = model;
        return model;
    }
    std::shared_ptr<const CtcTokenizer> loadTokenizer(const std::filesystem::path&, std::stop_token) override {
        std::lock_guard lock(mutex);
        ++tokenizerLoads;
        return std::make_shared<LetterTokenizer>();
    }

    void setHold(bool hold) {
        std::lock_guard lock(mutex);
        holdLoads = hold;
        // Wakes any loads waiting on the hold so they re-check it.
        changed.notify_all();
    }
    int loads() {
        std::lock_guard lock(mutex);
        return modelLoads;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int modelLoads = 0;
    int tokenizerLoads = 0;
    bool holdLoads = false;
    bool failLoads = false;
    std::vector<std::filesystem::path> folders;
    std::shared_ptr<SimulatedCtcModel> lastModel;

private:
    std::string spoken_;
};

// A thread maker that fails, as a process that may make no more threads does, until end();
// then it makes them as the helper does.
class ThreadShortage {
public:
    ThreadMaker maker() const {
        // Captures the shared state by pointer, so makers handed out earlier still see end() and
        // add to the same refused count.
        return [ended = ended_, refused = refused_](std::function<void()> body) {
            if (!ended->load()) {
                ++*refused;
                // Each refused thread is counted and reported as std::system_error with EAGAIN.
                throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
            }
            makeDetachedThread(std::move(body));
        };
    }
    void end() { *ended_ = true; }
    int refused() const { return *refused_; }

private:
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace norvel2::test
