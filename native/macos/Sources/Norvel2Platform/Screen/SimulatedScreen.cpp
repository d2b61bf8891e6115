/*
 * Stands in for the screen and text recognition so tests can script windows, delays, failures and
 * held completions. All state sits behind the desktop's mutex. Each latency is read under that
 * lock and then spent through the desktop's elapse outside it. captureImage draws a picture whose
 * first four bytes carry the window number, and perform reads that number back to return the lines
 * scripted for that window. Completions of shareableContent and captureImage go through
 * deliverOrHold, which runs them on the calling thread or queues them until releaseHeld.
 */
#include "Norvel2Platform/Screen/SimulatedScreen.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

// Cancellation flag that perform() checks. It is atomic, so cancel() may be called on another
// thread while a recognition waits out its latency.
class SimulatedScreen::SimulatedRequest final : public TextRecognition::Request {
public:
    void cancel() override { cancelled.store(true); }
    std::atomic<bool> cancelled{false};
};

SimulatedScreen::SimulatedScreen(SimulatedDesktop& desktop) : desktop_(desktop) {}

namespace {

// The first pixel of a simulated image names its window, so recognition can find its lines.
constexpr std::size_t markerBytes = sizeof(uint32_t);

// Builds a width by height RGBA image. Rows come in bands of 24 whose first 10 rows may be ink,
// and each run of 6 columns is ink when (x/6 + band*5 + number) mod 7 is below 3, so the window
// number shifts the stripes. For number 3 at (0,0), 3 mod 7 is 3, so that pixel is paper with
// shade 230. Green mixes in the low five bits of number.
PixelImage drawWindow(uint32_t number, int width, int height) {
    PixelImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // Text-like stripes and a gradient: a picture a JPEG encoder has to work for.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* pixel = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool ink = y % 24 < 10 && (x / 6 + (y / 24) * 5 + number) % 7 < 3;
            const auto shade = static_cast<uint8_t>(ink ? 30 : 230 - ((x + y) / 64) % 20);
            pixel[0] = shade;
            pixel[1] = static_cast<uint8_t>(shade ^ (number & 0x1f));
            pixel[2] = static_cast<uint8_t>(255 - shade / 2);
            pixel[3] = 255;
        }
    }
    // Overwrites the first pixel with the window number in native byte order, and perform reads it
    // back the same way. captureImage only calls this with positive sizes, so the buffer always
    // holds these four bytes.
    std::memcpy(image.rgba.data(), &number, markerBytes);
    return image;
}

}  // namespace

// Counts every read, even one refused while the list is unreadable. Entries follow windows_, so
// the frontmost window comes first.
std::optional<std::vector<WindowListEntry>> SimulatedScreen::onScreenWindowList() {
    std::lock_guard lock(desktop_.mutex());
    ++listReads_;
    if (!listReadable_) return std::nullopt;
    std::vector<WindowListEntry> entries;
    for (const auto& window : windows_) {
        entries.push_back({window.ownerPID, window.layer, static_cast<int64_t>(window.number)});
    }
    return entries;
}

// Queues the completion while holding is on. Otherwise it runs on the calling thread after the
// lock scope has closed, so the completion does not run under the desktop mutex.
void SimulatedScreen::deliverOrHold(std::function<void()> completion) {
    {
        std::lock_guard lock(desktop_.mutex());
        if (hold_) {
            held_.push_back(std::move(completion));
            return;
        }
    }
    completion();
}

void SimulatedScreen::shareableContent(std::function<void(std::optional<std::vector<ShareableWindow>>)> completion) {
    std::chrono::nanoseconds latency;
    {
        std::lock_guard lock(desktop_.mutex());
        latency = contentLatency_;
    }
    // The latency was copied under the lock and is spent outside it, so other calls can take the
    // mutex while the desktop clock advances.
    desktop_.elapse(latency);
    const bool permitted = desktop_.componentRef<SimulatedPermissions>().screenCaptureAllowed();
    // Has no value when screen capture is not allowed. That differs from an empty list, which
    // means capture is allowed but no window is shareable; the log shows 0 for both.
    std::optional<std::vector<ShareableWindow>> windows;
    if (permitted) {
        std::lock_guard lock(desktop_.mutex());
        windows.emplace();
        for (const auto& window : windows_) {
            if (!window.shareable) continue;
            windows->push_back({window.number, window.ownerPID, window.pointPixelScale, window.width, window.height});
        }
    }
    desktop_.log("screen", "shareableContent windows=" + std::to_string(windows ? windows->size() : 0));
    deliverOrHold([completion = std::move(completion), windows = std::move(windows)]() mutable {
        completion(std::move(windows));
    });
}

void SimulatedScreen::captureImage(const ShareableWindow& window, const WindowCaptureConfiguration& configuration,
                                   std::function<void(std::optional<PixelImage>)> completion) {
    std::chrono::nanoseconds latency;
    bool fails;
    {
        std::lock_guard lock(desktop_.mutex());
        latency = captureLatency_;
        fails = captureFails_;
        // Recorded before the failure and size checks, so failed and zero-sized captures still
        // show in captureConfigurations.
        configurations_.push_back(configuration);
    }
    desktop_.elapse(latency);
    std::optional<PixelImage> image;
    // A failure setting, or a width or height of zero or less, yields no image.
    if (!fails && configuration.width > 0 && configuration.height > 0) {
        image = drawWindow(window.windowID, configuration.width, configuration.height);
    }
    desktop_.log("screen", "capture window=" + std::to_string(window.windowID) + " size=" +
                               std::to_string(configuration.width) + "x" + std::to_string(configuration.height));
    deliverOrHold(
        [completion = std::move(completion), image = std::move(image)]() mutable { completion(std::move(image)); });
}

// Records the options in order for recognitionRequests; the returned request starts uncancelled.
std::shared_ptr<TextRecognition::Request> SimulatedScreen::makeRequest(const Options& options) {
    std::lock_guard lock(desktop_.mutex());
    requests_.push_back(options);
    return std::make_shared<SimulatedRequest>();
}

std::optional<std::vector<std::optional<std::string>>> SimulatedScreen::perform(Request& request,
                                                                                const PixelImage& image) {
    std::chrono::nanoseconds latency;
    {
        std::lock_guard lock(desktop_.mutex());
        latency = recognitionLatency_;
    }
    desktop_.elapse(latency);
    // Precondition: the request came from makeRequest on this object, since it is cast without a
    // check.
    auto& simulated = static_cast<SimulatedRequest&>(request);
    // Cancellation is checked after the latency, so a cancel during the wait makes this return no
    // result. An image shorter than the marker carries no window number.
    if (simulated.cancelled.load() || image.rgba.size() < markerBytes) return std::nullopt;
    uint32_t number = 0;
    std::memcpy(&number, image.rgba.data(), markerBytes);
    std::lock_guard lock(desktop_.mutex());
    // The failure setting is checked under the lock and yields no result even for a known window.
    if (recognitionFails_) return std::nullopt;
    std::vector<std::optional<std::string>> observations;
    // A number with no window left, for example after closeWindows, gives an empty list rather
    // than no result.
    for (const auto& window : windows_) {
        if (window.number != number) continue;
        for (const auto& line : window.recognizedLines) observations.emplace_back(line);
    }
    return observations;
}

void SimulatedScreen::showWindow(Window window) {
    {
        std::lock_guard lock(desktop_.mutex());
        // Any window with the same number is removed first, so numbers stay unique and perform
        // matches at most one window.
        std::erase_if(windows_, [&](const Window& other) { return other.number == window.number; });
        windows_.insert(windows_.begin(), std::move(window));
    }
    desktop_.log("screen", "showWindow");
}

void SimulatedScreen::closeWindows(pid_t ownerPID) {
    std::lock_guard lock(desktop_.mutex());
    // Removes every window of that owner, shareable or not.
    std::erase_if(windows_, [&](const Window& window) { return window.ownerPID == ownerPID; });
}

void SimulatedScreen::setWindowListReadable(bool readable) {
    std::lock_guard lock(desktop_.mutex());
    listReadable_ = readable;
}

void SimulatedScreen::setShareableContentLatency(std::chrono::nanoseconds latency) {
    std::lock_guard lock(desktop_.mutex());
    contentLatency_ = latency;
}

void SimulatedScreen::setCaptureLatency(std::chrono::nanoseconds latency) {
    std::lock_guard lock(desktop_.mutex());
    captureLatency_ = latency;
}

void SimulatedScreen::setRecognitionLatency(std::chrono::nanoseconds latency) {
    std::lock_guard lock(desktop_.mutex());
    recognitionLatency_ = latency;
}

void SimulatedScreen::setCaptureFails(bool fails) {
    std::lock_guard lock(desktop_.mutex());
    captureFails_ = fails;
}

void SimulatedScreen::setRecognitionFails(bool fails) {
    std::lock_guard lock(desktop_.mutex());
    recognitionFails_ = fails;
}

void SimulatedScreen::holdCompletions(bool hold) {
    std::lock_guard lock(desktop_.mutex());
    hold_ = hold;
}

void SimulatedScreen::releaseHeld() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(desktop_.mutex());
        // Held completions are swapped out under the lock and run outside it. Any that arrive
        // while these run, with holding still on, wait for the next release; holding itself stays
        // as it was.
        held.swap(held_);
    }
    for (auto& completion : held) completion();
}

std::size_t SimulatedScreen::heldCompletions() const {
    std::lock_guard lock(desktop_.mutex());
    return held_.size();
}

std::size_t SimulatedScreen::windowListReads() const {
    std::lock_guard lock(desktop_.mutex());
    return listReads_;
}

std::vector<TextRecognition::Options> SimulatedScreen::recognitionRequests() const {
    std::lock_guard lock(desktop_.mutex());
    return requests_;
}

std::vector<WindowCaptureConfiguration> SimulatedScreen::captureConfigurations() const {
    std::lock_guard lock(desktop_.mutex());
    return configurations_;
}

}  // namespace norvel2
