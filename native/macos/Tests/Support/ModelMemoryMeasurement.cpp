#include "ModelMemoryMeasurement.h"

#include <ggml.h>
#include <whisper.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "MemoryCgroup.h"
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/EngineKind.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "WaveHeader.h"

namespace norvel2::test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t measuredSamples = 5 * 16000;

// A base-size model on a busy two-core machine takes tens of seconds for a decode that falls
// back at every temperature; these bound a stuck helper, not a slow one.
constexpr auto loadDeadline = 120s;
constexpr auto transcriptionDeadline = 300s;

std::string answerOf(const json& frame) {
    std::string answer = frame.value("messageType", "");
    if (answer == "Error") answer += " " + frame["payload"].value("code", "");
    return answer;
}

// whisper.cpp's log goes here from the first in-process transcription on; only the timing line
// with the fallback counts is kept, and only while a transcription asks for it. Every line also
// goes on to the sink the helper sets, which reads the compute buffers a load reports.
std::mutex timingMutex;
std::string* timingLines = nullptr;
ggml_log_callback helperSink = nullptr;
void* helperSinkData = nullptr;

void keepFallbackLine(ggml_log_level level, const char* text, void*) {
    if (helperSink) helperSink(level, text, helperSinkData);
    if (text == nullptr || std::strstr(text, "fallbacks") == nullptr) return;
    std::lock_guard lock(timingMutex);
    if (timingLines) *timingLines += text;
}

// whisper_full as the engine calls it, then the library's timing lines, which report the
// fallbacks of the decode that just ran.
int decodeThenReportTimings(whisper_context* context, whisper_full_params params, const float* samples, int count) {
    const int status = whisper_full(context, params, samples, count);
    whisper_print_timings(context);
    return status;
}

std::optional<EngineKind> engineKindNamed(const std::string& engine) {
    if (engine == "whisperCpp") return EngineKind::whisperCpp;
    if (engine == "sibilo") return EngineKind::sibilo;
    if (engine == "parakeet") return EngineKind::parakeet;
    return std::nullopt;
}

std::optional<WhisperFallbacks> parseFallbacks(const std::string& lines) {
    const std::size_t at = lines.find("fallbacks =");
    if (at == std::string::npos) return std::nullopt;
    WhisperFallbacks fallbacks;
    if (std::sscanf(lines.c_str() + at, "fallbacks = %d p / %d h", &fallbacks.logProbability, &fallbacks.entropy) !=
        2) {
        return std::nullopt;
    }
    return fallbacks;
}

}  // namespace

WhisperModelOptions unsureHollowWhisper(int32_t state, int32_t heads, int32_t layers, int32_t mels) {
    WhisperModelOptions options;
    options.state = state;
    options.audioHeads = heads;
    options.textHeads = heads;
    options.audioLayers = layers;
    options.textLayers = layers;
    options.melCount = mels;
    options.hollow = true;
    options.behaviour = WhisperBehaviour::unsure;
    return options;
}

std::vector<std::string> promptFillingVocabulary() {
    // Every term is several tokens of any vocabulary, and there are far more than the prompt
    // keeps (223 tokens of a 448-token text context).
    std::vector<std::string> terms;
    for (int i = 0; i < 400; ++i) terms.push_back("Fachbegriff " + std::to_string(1000 + i) + "-x");
    return terms;
}

MeasuredRecording writeMeasuredRecording(const ProfileFolder& folder) {
    MeasuredRecording recording{newSessionID(), {}};
    const auto sessionFolder = folder.audio() / recording.sessionID;
    std::filesystem::create_directories(sessionFolder);
    recording.path = sessionFolder / "audio.wav";
    std::ofstream out(recording.path, std::ios::binary);
    out << pcmWaveHeader(static_cast<uint32_t>(measuredSamples * 2));
    std::mt19937 noise(53);
    std::uniform_int_distribution<int> sample(-8000, 8000);
    for (std::size_t i = 0; i < measuredSamples; ++i) {
        const auto value = static_cast<uint16_t>(static_cast<int16_t>(sample(noise)));
        out.put(static_cast<char>(value & 0xff)).put(static_cast<char>(value >> 8));
    }
    return recording;
}

ModelMemoryMeasurement measureModelMemory(const ProfileFolder& folder, const MeasuredModel& model,
                                          const MeasuredRecording& recording) {
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    if (id.empty()) return {std::nullopt, "no hello: " + helper.diagnostics()};
    ModelMemoryGrowth growth;
    growth.afterHello = residentMemory(helper.pid()).now;

    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", model.engine}, {"path", model.path.string()}}, "load");
    const auto loading = helper.nextFrame(loadDeadline);
    const auto loaded = loading ? helper.nextFrame(loadDeadline) : std::nullopt;
    if (!loaded) return {std::nullopt, "the load has no answer: " + helper.diagnostics()};
    if ((*loaded)["payload"].value("state", "") != "ready") {
        return {std::nullopt, "the load was answered " + loaded->dump() + ": " + helper.diagnostics()};
    }
    growth.loadPeak = residentMemory(helper.pid()).peak;

    helper.send(id, "Transcribe",
                {{"sessionId", recording.sessionID},
                 {"audioPath", recording.path.string()},
                 {"vocabulary", promptFillingVocabulary()}},
                "transcribe");
    std::optional<json> answer;
    while ((answer = helper.nextFrame(transcriptionDeadline)) && answer->value("requestId", "") != "transcribe") {}
    if (!answer) return {std::nullopt, "the transcription has no answer: " + helper.diagnostics()};
    growth.answer = answerOf(*answer);
    growth.peak = residentMemory(helper.pid()).peak;

    helper.send(id, "Shutdown", json::object(), "shutdown");
    helper.waitExit(30s);
    return {growth, {}};
}

InProcessTranscription transcribeInThisProcess(const ProfileFolder& folder, const MeasuredModel& model,
                                               const MeasuredRecording& recording) {
    const std::optional<EngineKind> kind = engineKindNamed(model.engine);
    if (!kind) {
        InProcessTranscription unknown;
        unknown.failure = "no engine " + model.engine;
        return unknown;
    }
    // Routed once the library's own sinks are set, so this process keeps its sink from now on.
    silenceSpeechLibraryLogs();
    static const bool routed = [] {
        // whisper.cpp sets its sink as ggml's too.
        ggml_log_get(&helperSink, &helperSinkData);
        whisper_log_set(keepFallbackLine, nullptr);
        return true;
    }();
    (void)routed;

    WhisperLibrary library = WhisperLibrary::real();
    library.full = decodeThenReportTimings;
    EngineRegistryOptions options;
    options.whisperLibrary = &library;
    EngineRegistry registry(folder.profile(), makeDefaultEngineComponents(folder.profile()), options);
    InProcessTranscription transcription;
    try {
        registry.load(*kind, model.path.string());
    } catch (const std::exception& error) {
        transcription.failure = std::string("the in-process load failed: ") + error.what();
        return transcription;
    }
    transcription.need = registry.modelNeed();
    std::string lines;
    try {
        const auto samples = readAudio(recording.path.string(), folder.audio());
        transcription.recordingNeed = registry.recordingNeed(samples.size(), false).transcription.resident -
                                      registry.unusedModelWorkingMemory().resident;
        {
            std::lock_guard lock(timingMutex);
            timingLines = &lines;
        }
        registry.transcribe(samples, std::nullopt, promptFillingVocabulary(), false, std::make_shared<Cancellation>());
    } catch (const std::exception& error) {
        // A decode that ran and found no words has still reported its fallbacks.
        transcription.failure = std::string("the in-process transcription failed: ") + error.what();
    }
    std::lock_guard lock(timingMutex);
    timingLines = nullptr;
    if (*kind == EngineKind::whisperCpp) {
        transcription.fallbacks = parseFallbacks(lines);
        if (!transcription.fallbacks && transcription.failure.empty()) {
            transcription.failure = "whisper.cpp wrote no fallback count";
        }
    }
    return transcription;
}

}  // namespace norvel2::test
