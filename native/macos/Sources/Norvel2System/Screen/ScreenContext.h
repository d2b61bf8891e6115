#pragma once

// The text visible in a captured target's window and a picture of it. Stateless; every call
// runs on the caller's background thread under a 0.85 s deadline and a cancel token, and a
// privacy guard is re-tested before and after each stage, so a target that moved to a secure
// field, lost a permission or was replaced by another process is not read. Nothing is thrown
// or logged: whatever is not allowed, unsafe, cancelled, too late or failed is absent.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2Platform/Image/PixelImage.h"
#include "Norvel2System/Screen/ScreenContextCancellation.h"

namespace norvel2 {

class Accessibility;
class Applications;
class Keyboard;
class Permissions;
class Screen;
class TextRecognition;
struct CapturedTarget;

// The desktop interfaces, clock and queue the screen reads use; the helper fills it from its
// desktop, tests from a simulated one on a manual clock.
struct ScreenContextPlatform {
    std::shared_ptr<Screen> screen;
    std::shared_ptr<TextRecognition> recognition;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Applications> applications;
    std::shared_ptr<Clock> clock;
    // Runs the work item that cancels a recognition at the deadline (a global queue).
    std::shared_ptr<TaskQueue> deadlineQueue;
};

namespace ScreenContext {

inline constexpr std::chrono::milliseconds readBudget{850};
inline constexpr std::chrono::milliseconds waitSlice{20};
inline constexpr std::size_t maximumTextUnits = 8192;
inline constexpr std::size_t maximumJPEGBytes = 393'216;
inline constexpr double jpegQuality = 0.6;
inline constexpr int maximumScreenshotSide = 1280;
inline constexpr int maximumPixelSide = 16'384;
inline constexpr int64_t maximumPixels = 16'777'216;

// Recognised text of the target's window, at most 8192 UTF-16 units.
// Registers a handler on the token for the time of the recognition.
std::optional<std::string> read(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                ScreenContextCancellation& cancellation);
// A JPEG of the target's window, base64.
std::optional<Screenshot> screenshot(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                     const ScreenContextCancellation& cancellation);

// The steps, for tests.
bool safeField(const ScreenContextPlatform& platform, const CapturedTarget& target,
               const ScreenContextCancellation& cancellation, uint64_t deadline, bool screenshot);
std::optional<PixelImage> capturedImage(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                        const ScreenContextCancellation& cancellation, uint64_t deadline,
                                        bool screenshot);
// The pixel size a window is captured at, or none when it is out of bounds.
struct CaptureSize {
    int width = 0;
    int height = 0;
    bool operator==(const CaptureSize&) const = default;
};
std::optional<CaptureSize> captureSize(double pointPixelScale, double contentWidth, double contentHeight,
                                       bool screenshot);
// The reply payload of an encoded JPEG; none above 393,216 bytes.
std::optional<Screenshot> screenshotPayload(const std::vector<uint8_t>& jpeg);
// Joins the lines with line feeds, bounds to 8192 units, trims white space and line breaks.
std::optional<std::string> recognizedText(const std::vector<std::string>& lines);

}  // namespace ScreenContext
}  // namespace norvel2
