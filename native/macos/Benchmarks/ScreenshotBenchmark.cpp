// One screenshot's encoding: a window picture of the long side the reply allows, made a JPEG
// at the reply's quality and base64 text, as the screenshot request does after the capture.

#include <benchmark/benchmark.h>

#include <span>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Image/JpegEncoder.h"
#include "Norvel2Platform/Screen/SimulatedScreen.h"
#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2System/Screen/ScreenContext.h"

namespace {

using namespace norvel2;

// Builds a fresh simulated desktop for each call and asks its screen for one capture at the given
// size; the lambda moves the delivered image into picture.
PixelImage windowPicture(int width, int height) {
    auto desktop = SimulatedDesktop::make();
    auto& screen = desktop->componentRef<SimulatedScreen>();
    std::optional<PixelImage> picture;
    WindowCaptureConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    screen.captureImage(
        {.windowID = 7, .owningProcessID = 1, .pointPixelScale = 1, .contentWidth = 1, .contentHeight = 1},
        configuration, [&](std::optional<PixelImage> image) { picture = std::move(image); });
    // The dereference relies on captureImage having invoked the callback with an image before it
    // returned.
    return std::move(*picture);
}

void encodeScreenshot(benchmark::State& state) {
    // The two benchmark arguments are the picture's width and height; the picture is built once,
    // outside the timed loop.
    const auto picture = windowPicture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Each iteration runs both steps, JPEG encoding and then the base64 payload, so the time
        // covers the whole encoding.
        const auto jpeg = encodeJPEG(picture, ScreenContext::jpegQuality);
        auto payload = ScreenContext::screenshotPayload(*jpeg);
        bytes = jpeg->size();
        benchmark::DoNotOptimize(payload);
    }
    // Only the last iteration's JPEG size survives in bytes, so jpegBytes shows one encoding's
    // output size, not a total.
    state.counters["jpegBytes"] = static_cast<double>(bytes);
    // With kIsRate the library divides by elapsed time: each 1280×800 iteration counts 1.024
    // megapixels, and each 1280×1280 iteration counts 1.6384.
    state.counters["megapixels/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * picture.width * picture.height / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(encodeScreenshot)->Args({1280, 800})->Args({1280, 1280})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
