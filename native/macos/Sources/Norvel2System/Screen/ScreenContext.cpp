/*
 * Reads the text of, or takes a screenshot of, the window that holds a captured input field. Both
 * paths share one deadline. `capturedImage` finds the process's front-most layer-0 window, asks
 * for shareable content, and captures that window at a bounded size. `safeField` runs again after
 * each asynchronous step, so nothing is returned once the field has lost focus, lost its
 * permission or turned secure. `read` then runs text recognition, while `screenshot` encodes the
 * image as JPEG and Base64. `LockedResult` turns asynchronous completions into bounded waits.
 */
#include "Norvel2System/Screen/ScreenContext.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <span>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Image/JpegEncoder.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Permissions/Permissions.h"
#include "Norvel2Platform/Screen/Screen.h"
#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/SubroleRule.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2::ScreenContext {

namespace {

// A short messaging timeout for the focus check, so an unresponsive application cannot hold the
// guard for long.
constexpr double guardMessagingTimeout = 0.05;

// One asynchronous completion, awaited in slices so a cancel or the deadline is noticed
// within 20 ms; a completion after giving up is dropped.
template <class T>
class LockedResult {
public:
    explicit LockedResult(std::shared_ptr<Clock> clock) : semaphore_(0, std::move(clock)) {}

    // The value is stored under the lock before the signal, so the waiter that wakes always finds
    // it.
    void deliver(std::optional<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        semaphore_.signal();
    }

    // A delivered empty value looks the same as a timeout or a cancel; callers treat all three as
    // failure.
    std::optional<T> await(const Clock& clock, const ScreenContextCancellation& cancellation, uint64_t deadline) {
        for (;;) {
            if (cancellation.isCancelled()) return std::nullopt;
            const uint64_t now = clock.uptimeNanoseconds();
            if (now >= deadline) return std::nullopt;
            // Each wait lasts waitSlice or the time left, whichever is less: with 35 ms left and a
            // 20 ms slice, it waits 20 ms, then 15 ms.
            const auto slice = std::min<uint64_t>(deadline - now, std::chrono::nanoseconds(waitSlice).count());
            if (semaphore_.waitFor(std::chrono::nanoseconds(slice))) {
                std::lock_guard lock(mutex_);
                return std::move(value_);
            }
        }
    }

private:
    std::mutex mutex_;
    Semaphore semaphore_;
    std::optional<T> value_;
};

bool beforeDeadline(const Clock& clock, uint64_t deadline) { return clock.uptimeNanoseconds() < deadline; }

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Secure event input is on while a password field takes keystrokes, so no capture happens then.
// The pid must still run the same application, and the captured element must pass the subrole
// rule.
bool safeField(const ScreenContextPlatform& platform, const CapturedTarget& target,
               const ScreenContextCancellation& cancellation, uint64_t deadline, bool screenshot) {
    const Clock& clock = *platform.clock;
    if (cancellation.isCancelled()) return false;
    if (!beforeDeadline(clock, deadline)) return false;
    if (!(screenshot ? target.screenScreenshotAllowed : target.screenOCRAllowed)) return false;
    if (!platform.accessibility->isProcessTrusted()) return false;
    if (!platform.permissions->screenCaptureAllowed()) return false;
    if (platform.keyboard->isSecureEventInputEnabled()) return false;
    const auto running = TargetIdentity::running(*platform.applications, target.identity.pid);
    if (!running || *running != target.identity) return false;
    if (!target.element || !passesSubroleRule(*platform.accessibility, *target.element)) return false;

    // The application is asked which element has focus now. That element must belong to the same
    // pid and pass the subrole rule, so a move to another process or to a rejected field stops the
    // capture.
    auto& accessibility = *platform.accessibility;
    const auto application = accessibility.applicationElement(target.identity.pid);
    accessibility.setMessagingTimeout(application, guardMessagingTimeout);
    const auto focused = accessibility.copyAttributeValue(application, ax::focusedUIElement);
    const auto* element = focused.element();
    if (element == nullptr) return false;
    accessibility.setMessagingTimeout(*element, guardMessagingTimeout);
    pid_t focusedPID = 0;
    if (accessibility.pid(*element, focusedPID) != AXError::success || focusedPID != target.identity.pid) return false;
    if (!passesSubroleRule(accessibility, *element)) return false;
    // Checked again because the accessibility calls above can use up time.
    return beforeDeadline(clock, deadline);
}

std::optional<CaptureSize> captureSize(double pointPixelScale, double contentWidth, double contentHeight,
                                       bool screenshot) {
    // Scales below 1 are treated as 1. Sizes are rounded up, so 800.3 points at scale 2 become
    // 1601 pixels.
    const double scale = pointPixelScale > 1 ? pointPixelScale : 1;
    const double width = std::ceil(scale * contentWidth);
    const double height = std::ceil(scale * contentHeight);
    // Written as a negation so that a NaN size, for which every comparison is false, is also
    // refused.
    if (!(width >= 1 && height >= 1 && width <= maximumPixelSide && height <= maximumPixelSide)) return std::nullopt;
    if (width * height > static_cast<double>(maximumPixels)) return std::nullopt;
    double factor = 1;
    // Screenshots shrink until their longer side fits maximumScreenshotSide, keeping the aspect
    // ratio. The factor is capped at 1, so they are never enlarged; text recognition keeps full
    // resolution.
    if (screenshot) factor = std::min(1.0, maximumScreenshotSide / std::max(width, height));
    // Truncation could give 0 for a very thin window, so each side is at least 1.
    return CaptureSize{std::max(1, static_cast<int>(factor * width)), std::max(1, static_cast<int>(factor * height))};
}

std::optional<PixelImage> capturedImage(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                        const ScreenContextCancellation& cancellation, uint64_t deadline,
                                        bool screenshot) {
    if (!safeField(platform, target, cancellation, deadline, screenshot)) return std::nullopt;
    const pid_t pid = target.identity.pid;

    const auto list = platform.screen->onScreenWindowList();
    if (!list) return std::nullopt;
    std::optional<uint32_t> windowNumber;
    for (const auto& entry : *list) {
        // Entries without an owner or layer are skipped. Only windows of this pid at layer 0, the
        // normal window level, count.
        if (!entry.ownerPID || !entry.layer) continue;
        if (static_cast<int32_t>(*entry.ownerPID) != pid || *entry.layer != 0) continue;
        // The front-most window of the process decides; an unreadable number ends the search.
        if (!entry.windowNumber || *entry.windowNumber < 0 || *entry.windowNumber > UINT32_MAX) return std::nullopt;
        windowNumber = static_cast<uint32_t>(*entry.windowNumber);
        break;
    }
    if (!windowNumber) return std::nullopt;

    // Shared with the callback, so a completion that arrives after the wait gave up writes into a
    // live object that nobody reads.
    auto content = std::make_shared<LockedResult<std::vector<ShareableWindow>>>(platform.clock);
    platform.screen->shareableContent([content](auto windows) { content->deliver(std::move(windows)); });
    const auto windows = content->await(*platform.clock, cancellation, deadline);
    if (!windows) return std::nullopt;
    // Both number and owner must match, so a window of another process with the same number is not
    // taken.
    const auto window = std::find_if(windows->begin(), windows->end(), [&](const ShareableWindow& candidate) {
        return candidate.windowID == *windowNumber && candidate.owningProcessID == pid;
    });
    if (window == windows->end()) return std::nullopt;

    // Checked again because focus may have moved during the asynchronous wait.
    if (!safeField(platform, target, cancellation, deadline, screenshot)) return std::nullopt;
    const auto size = captureSize(window->pointPixelScale, window->contentWidth, window->contentHeight, screenshot);
    if (!size) return std::nullopt;
    WindowCaptureConfiguration configuration;
    configuration.width = size->width;
    configuration.height = size->height;
    // The cursor is hidden, the content is scaled into the computed size, and the window's shadow
    // is left out.
    configuration.showsCursor = false;
    configuration.scalesToFit = true;
    configuration.ignoresShadowsSingleWindow = true;

    auto captured = std::make_shared<LockedResult<PixelImage>>(platform.clock);
    platform.screen->captureImage(*window, configuration,
                                  [captured](auto image) { captured->deliver(std::move(image)); });
    auto image = captured->await(*platform.clock, cancellation, deadline);
    if (!image) return std::nullopt;
    // A third check discards an image taken while the field was no longer safe.
    if (!safeField(platform, target, cancellation, deadline, screenshot)) return std::nullopt;
    return image;
}

// Lines are joined with newlines, bounded to maximumTextUnits, and only then trimmed, so leading
// blanks count toward the bound. ["", " "] gives nothing, and [" a", "b "] gives "a\nb".
std::optional<std::string> recognizedText(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) joined += '\n';
        joined += lines[index];
    }
    const auto bounded = boundedContextText(joined, maximumTextUnits);
    const auto trimmed = trimmedWhitespaceAndNewlines(bounded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

std::optional<std::string> recognize(const ScreenContextPlatform& platform, const PixelImage& image,
                                     ScreenContextCancellation& cancellation, uint64_t deadline,
                                     const std::function<bool()>& guard) {
    TextRecognition::Options options;
    // Accurate recognition for German and English, with language correction.
    options.accurate = true;
    options.languages = {"de-DE", "en-US"};
    options.usesLanguageCorrection = true;
    const auto request = platform.recognition->makeRequest(options);
    std::weak_ptr<TextRecognition::Request> weakRequest = request;
    // A cancel cancels the running request. The weak pointer keeps the handler from holding the
    // request alive after recognition ends.
    cancellation.onCancel([weakRequest] {
        if (auto live = weakRequest.lock()) live->cancel();
    });
    // The work item that cancels the request at the deadline; disarmed when we are done.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    if (platform.deadlineQueue) {
        // At the deadline the request is cancelled too. The armed flag stops a late job from
        // acting after `recognize` returns.
        platform.deadlineQueue->asyncAfter(deadline, [armed, weakRequest] {
            if (!armed->load()) return;
            if (auto live = weakRequest.lock()) live->cancel();
        });
    }

    std::optional<std::string> result;
    // The guard runs before and after the blocking perform, so text recognized after focus left
    // the field is dropped.
    if (guard()) {
        const auto observations = platform.recognition->perform(*request, image);
        if (observations && guard()) {
            std::vector<std::string> lines;
            for (const auto& candidate : *observations) {
                // Observations without a candidate string are skipped.
                if (candidate) lines.push_back(*candidate);
            }
            result = recognizedText(lines);
        }
    }
    armed->store(false);
    // The handler is cleared so a later cancel does not reach this request.
    cancellation.onCancel(nullptr);
    return result;
}

}  // namespace

std::optional<std::string> read(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                ScreenContextCancellation& cancellation) {
    // Capture and recognition share this one deadline, so recognition gets only the time that
    // capture leaves.
    const uint64_t deadline = deadlineAfter(*platform.clock, readBudget);
    const auto image = capturedImage(platform, target, cancellation, deadline, false);
    if (!image) return std::nullopt;
    return recognize(platform, *image, cancellation, deadline,
                     [&] { return safeField(platform, target, cancellation, deadline, false); });
}

std::optional<Screenshot> screenshot(const ScreenContextPlatform& platform, const CapturedTarget& target,
                                     const ScreenContextCancellation& cancellation) {
    const uint64_t deadline = deadlineAfter(*platform.clock, readBudget);
    const auto image = capturedImage(platform, target, cancellation, deadline, true);
    if (!image) return std::nullopt;
    // Encodes at jpegQuality, and the result must pass the byte limit in `screenshotPayload`.
    const auto jpeg = encodeJPEG(*image, jpegQuality);
    if (!jpeg) return std::nullopt;
    auto payload = screenshotPayload(*jpeg);
    // A final field check after encoding, so a picture is not returned once the field has changed.
    if (!payload || !safeField(platform, target, cancellation, deadline, true)) return std::nullopt;
    return payload;
}

std::optional<Screenshot> screenshotPayload(const std::vector<uint8_t>& jpeg) {
    // No second attempt at a lower quality: a picture this large is not worth the time.
    if (jpeg.size() > maximumJPEGBytes) return std::nullopt;
    // Base64 grows the payload to about four thirds of the JPEG size.
    return Screenshot{.data = base64Encoded(std::span<const uint8_t>(jpeg)), .mimeType = contract::MIMEType::imageJPEG};
}

}  // namespace norvel2::ScreenContext
