// Reading (validate + decode) and writing (the emit path) of typical frames, with the
// compiled schema check and with the literal keyword-by-keyword evaluation; the compiled
// schema check alone, on each frame and on a frame it refuses; cutting a stream into frames.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Host/FrameWriter.h"

namespace {

using nlohmann::json;
using namespace norvel2;

// Produces standard padded base64: each 3-byte group becomes 4 characters, and a short last group
// is padded with '='. For example, 8192 PCM bytes are 2730 full groups plus 2 bytes, giving 10924
// characters that end in one '='.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // This reserves exactly the output length, since every group, padded or not, yields 4
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t chunk = (bytes[i] << 16) | ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
    }
    return out;
}

// Holds one frame's message type, payload and optional request id; name labels the registered
// benchmarks.
struct Sample {
    const char* name;
    MessageType type;
    json payload;
    std::optional<std::string> requestID;
};

std::vector<Sample> samples() {
    // 4096 16-bit samples of a sine with amplitude 8000, each stored low byte first.
    std::vector<std::uint8_t> pcm(4096 * 2);
    for (std::size_t i = 0; i < 4096; ++i) {
        const auto value = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
        pcm[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    // 307200 bytes is a multiple of 3, so base64 yields exactly 409600 characters with no padding.
    std::vector<std::uint8_t> image(300 * 1024);  // 400 KB of base64
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));

    // Four frames of growing size, the last carrying the large image. Order matters: main uses
    // element 1 as the transcription result and builds the refused frame from it.
    return {
        {"Ping", MessageType::ping, {{"sequence", 17}}, "request-1"},
        {"TranscriptionResult",
         MessageType::transcriptionResult,
         {{"sessionId", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
          {"text",
           "Das ist ein kurzer diktierter Satz, der als Ergebnis einer Transkription zurückkommt. "
           "Er enthält Umlaute und etwas Länge, wie ein typisches Diktat."},
          {"confidence", 0.87},
          {"warnings", {"vadTrimmed"}},
          {"durations", {{"audioMs", 5120}, {"inferenceMs", 412.5}}}},
         "request-2"},
        {"CaptureBlock",
         MessageType::captureBlock,
         {{"sessionId", "session-1"},
          {"timestamp", "1234567890123456789"},
          {"samples", base64(pcm)},
          {"rms", 0.18},
          {"peak", 0.24}},
         std::nullopt},
        {"ScreenshotCaptured",
         MessageType::screenshotCaptured,
         {{"sessionId", "session-1"},
          {"fastContext",
           {{"status", "available"},
            {"applicationName", "Editor"},
            {"screenshot", {{"mimeType", "image/jpeg"}, {"data", base64(image)}}}}}},
         "request-3"},
    };
}

// Evaluates the full schema keyword by keyword and throws on refusal. This gives it the same shape
// as fastCheck, so either can be handed to makeFrame as the check.
void literalCheck(const json& value) {
    if (!ContractValidation::matches(value, ContractSchema::value())) {
        throw ContractError(contractErrorDomain, contractErrorNoAlternative);
    }
}

void fastCheck(const json& value) { ContractValidation::validateValue(value); }

// makeFrame ends the frame with a line feed. Dropping it leaves the bare JSON text that parsing
// and the size check see, and emit and readFrames add that byte back.
std::string frameText(const Sample& sample) {
    std::string frame =
        makeFrame("4F1C2D3E-0000-4000-8000-00000000ABCD", rawValue(sample.type), sample.payload, sample.requestID);
    frame.pop_back();  // the line feed
    return frame;
}

// Each iteration counts as one frame of frameBytes bytes.
void reportRates(benchmark::State& state, std::size_t frameBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Reading: size check, one parse, schema check, decoding.
void validateAndDecode(benchmark::State& state, const Sample& sample, bool literal) {
    // The frame is built once, so the loop times only the reading side.
    const std::string frame = frameText(sample);
    for (auto _ : state) {
        // The size check is timed just as reading performs it; a frame over the limit marks the
        // run as failed.
        if (frame.size() > ContractValidation::maximumFrameBytes) state.SkipWithError("frame too large");
        const json value = json::parse(frame);
        if (literal) {
            literalCheck(value);
        } else {
            fastCheck(value);
        }
        ContractMessage message = ContractMessage::fromJSON(value);
        benchmark::DoNotOptimize(message);
    }
    reportRates(state, frame.size());
}

// Writing: the emit path's frame building plus the write itself (to /dev/null).
void emit(benchmark::State& state, const Sample& sample, bool literal) {
    // Writing to /dev/null keeps the cost of the write call itself without storing anything.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The +1 counts the line feed that makeFrame keeps on the frame it returns.
    const std::size_t frameBytes = frameText(sample).size() + 1;
    for (auto _ : state) {
        // The frame is rebuilt each iteration, with the check chosen by the flag and passed as a
        // function pointer.
        const std::string frame = makeFrame("4F1C2D3E-0000-4000-8000-00000000ABCD", rawValue(sample.type),
                                            sample.payload, sample.requestID, literal ? &literalCheck : &fastCheck);
        if (::write(devNull, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("write failed");
        }
    }
    ::close(devNull);
    reportRates(state, frameBytes);
}

// The whole way out of a helper: typed records through the frame writer (built and checked on
// the caller's thread, written by the writer's own) into a pipe that a reader drains at once.
// Each iteration sends a batch and waits until all of it has gone out.
void sendThroughWriter(benchmark::State& state, const Sample& sample) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    // Drains until read returns 0 or fails, which for a pipe happens only once every write end is
    // closed.
    std::thread reader([fd = fds[0]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {}
    });
    constexpr int batch = 64;
    {
        // The writer lives in this block so it is destroyed before the write end is closed below.
        FrameWriter writer(fds[1], "4F1C2D3E-0000-4000-8000-00000000ABCD", "TYPED_FRAME_WRITE_FAILED",
                           [](int, std::string_view) {});
        // The payload is converted to a Schema once, outside the timed loop, so iterations time
        // only sending.
        const Schema payload = Schema::fromJSON(sample.payload);
        for (auto _ : state) {
            for (int i = 0; i < batch; ++i) writer.send(sample.type, payload, sample.requestID);
            writer.endHoldingOutput(std::chrono::seconds(10), [] {});
        }
    }
    ::close(fds[1]);
    // The reader sees end of file only after fds[1] is closed above, so this join must follow that
    // close or it would block forever.
    reader.join();
    ::close(fds[0]);
    const std::size_t frameBytes = frameText(sample).size() + 1;
    // Counts 64 frames per iteration, each including its line feed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * frameBytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

// The compiled schema check alone on an already parsed value.
void conforms(benchmark::State& state, const json& value, bool expected) {
    for (auto _ : state) {
        // The verdict is compared with the expected one, so a check that accepts or refuses the
        // wrong frame fails the run instead of timing a different path.
        const bool verdict = ContractValidation::conforms(value);
        if (verdict != expected) state.SkipWithError("unexpected verdict");
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["checks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Cutting an in-memory stream of `count` copies of the frame into frames (no parsing).
void readFrames(benchmark::State& state, const Sample& sample, int count) {
    // The line feed is restored because the reader cuts the stream at line feeds.
    const std::string frame = frameText(sample) + "\n";
    std::string stream;
    for (int i = 0; i < count; ++i) stream += frame;
    // An in-memory file, so reading it costs no disk access.
    const int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
        state.SkipWithError("memfd failed");
        return;
    }
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        // The file is rewound before each pass because every pass reads to the end; each pass gets
        // a fresh reader whose limit is the contract's maximum frame size.
        FrameReader reader(fd, static_cast<std::int64_t>(ContractValidation::maximumFrameBytes));
        int frames = 0;
        while (auto read = reader.read()) ++frames;
        // The count check proves that every copy was cut out as its own frame.
        if (frames != count) state.SkipWithError("frame count");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    // This must be static because the lambdas registered below hold references into it or reach it
    // without capturing it (readFrames uses all[1]), and they run later, from
    // RunSpecifiedBenchmarks.
    static const std::vector<Sample> all = samples();
    for (const auto& sample : all) {
        for (const bool literal : {false, true}) {
            const std::string suffix = std::string(sample.name) + (literal ? "/literal" : "/fast");
            // Two benchmarks for each sample and mode: 4 samples × 2 modes × 2 = 16 registrations.
            benchmark::RegisterBenchmark(
                ("ValidateDecode/" + suffix).c_str(),
                [&sample, literal](benchmark::State& state) { validateAndDecode(state, sample, literal); });
            benchmark::RegisterBenchmark(("Emit/" + suffix).c_str(),
                                         [&sample, literal](benchmark::State& state) { emit(state, sample, literal); });
        }
    }
    for (const auto& sample : all) {
        benchmark::RegisterBenchmark((std::string("SendThroughWriter/") + sample.name).c_str(),
                                     [&sample](benchmark::State& state) { sendThroughWriter(state, sample); });
    }
    // Static for the same reason as all, because the Conforms lambdas capture only the index i.
    static const std::vector<json> values = [] {
        std::vector<json> parsed;
        for (const auto& sample : all) parsed.push_back(json::parse(frameText(sample)));
        return parsed;
    }();
    for (std::size_t i = 0; i < all.size(); ++i) {
        benchmark::RegisterBenchmark((std::string("Conforms/") + all[i].name).c_str(),
                                     [i](benchmark::State& state) { conforms(state, values[i], true); });
    }
    // A frame refused deep inside: the right message type with one payload member of the wrong type.
    static const json refused = [] {
        // values[1] is the transcription frame; giving confidence a string makes the payload fail
        // only on that member's type.
        json value = values[1];
        value["payload"]["confidence"] = "high";
        return value;
    }();
    benchmark::RegisterBenchmark("Conforms/TranscriptionResultRefused",
                                 [](benchmark::State& state) { conforms(state, refused, false); });
    // Cuts one copy and 64 copies of the transcription frame, so per-stream setup can be told
    // apart from per-frame cost.
    for (const int count : {1, 64}) {
        benchmark::RegisterBenchmark(("ReadFrames/TranscriptionResult/" + std::to_string(count)).c_str(),
                                     [count](benchmark::State& state) { readFrames(state, all[1], count); });
    }
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
