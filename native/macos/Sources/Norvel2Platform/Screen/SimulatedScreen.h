#pragma once

// The screen of the simulated desktop: a window list (front to back), windows that can be
// captured with their scale and content size, images drawn for the configured size, and text
// recognition that finds the lines a test put into a window. Latencies go through the
// desktop's clock; completions run on the calling thread, or wait until `releaseHeld()` when
// a test holds them back to cancel a read in the middle.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Screen/Screen.h"

namespace norvel2 {

class SimulatedScreen final : public Screen, public TextRecognition, public SimulatedDesktop::Component {
public:
    struct Window {
        uint32_t number = 0;
        pid_t ownerPID = 0;
        int64_t layer = 0;
        double pointPixelScale = 2;
        double width = 800;  // points
        double height = 600;
        bool shareable = true;                     // listed in the shareable content
        std::vector<std::string> recognizedLines;  // what recognition finds in its image
    };

    explicit SimulatedScreen(SimulatedDesktop& desktop);

    // Screen
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() override;
    void shareableContent(std::function<void(std::optional<std::vector<ShareableWindow>>)> completion) override;
    void captureImage(const ShareableWindow& window, const WindowCaptureConfiguration& configuration,
                      std::function<void(std::optional<PixelImage>)> completion) override;
    // TextRecognition
    std::shared_ptr<Request> makeRequest(const Options& options) override;
    std::optional<std::vector<std::optional<std::string>>> perform(Request& request, const PixelImage& image) override;

    // --- Scripting ---
    // Puts the window in front of every other window.
    void showWindow(Window window);
    void closeWindows(pid_t ownerPID);
    void setWindowListReadable(bool readable);
    void setShareableContentLatency(std::chrono::nanoseconds latency);
    void setCaptureLatency(std::chrono::nanoseconds latency);
    void setRecognitionLatency(std::chrono::nanoseconds latency);
    void setCaptureFails(bool fails);
    void setRecognitionFails(bool fails);
    // Completions of shareable content and capture wait for `releaseHeld()`.
    void holdCompletions(bool hold);
    void releaseHeld();
    std::size_t heldCompletions() const;
    std::size_t windowListReads() const;
    // The options and configurations asked for, in order.
    std::vector<Options> recognitionRequests() const;
    std::vector<WindowCaptureConfiguration> captureConfigurations() const;

private:
    class SimulatedRequest;
    void deliverOrHold(std::function<void()> completion);

    SimulatedDesktop& desktop_;
    std::vector<Window> windows_;  // front first
    bool listReadable_ = true;
    bool captureFails_ = false;
    bool recognitionFails_ = false;
    bool hold_ = false;
    std::chrono::nanoseconds contentLatency_{0};
    std::chrono::nanoseconds captureLatency_{0};
    std::chrono::nanoseconds recognitionLatency_{0};
    std::vector<std::function<void()>> held_;
    std::size_t listReads_ = 0;
    std::vector<Options> requests_;
    std::vector<WindowCaptureConfiguration> configurations_;
};

}  // namespace norvel2
