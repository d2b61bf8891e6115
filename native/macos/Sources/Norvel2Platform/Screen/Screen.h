#pragma once

// The screen: the on-screen window list, shareable windows, one window's image, and text
// recognition over an image.
// Thread rules: every operation may be called from any thread. Completions run once, on a
// thread of the implementation's choosing (possibly the caller's, before the call returns).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Image/PixelImage.h"

namespace norvel2 {

// One entry of the window list (on-screen windows only, desktop elements excluded, front to
// back). A value the entry does not hold as a number is absent.
struct WindowListEntry {
    std::optional<int64_t> ownerPID;
    std::optional<int64_t> layer;
    std::optional<int64_t> windowNumber;
};

// A window that can be captured, with what a single-window filter on it reports: its
// point-to-pixel scale and its content size in points.
struct ShareableWindow {
    uint32_t windowID = 0;
    std::optional<pid_t> owningProcessID;  // absent when the window has no owning application
    double pointPixelScale = 1;
    double contentWidth = 0;
    double contentHeight = 0;
};

// How one image is taken: its size in pixels (the window is scaled to fit), cursor and shadow.
struct WindowCaptureConfiguration {
    int width = 0;
    int height = 0;
    bool showsCursor = false;
    bool scalesToFit = true;
    bool ignoresShadowsSingleWindow = true;
};

class Screen {
public:
    virtual ~Screen() = default;

    // None when the list cannot be read.
    virtual std::optional<std::vector<WindowListEntry>> onScreenWindowList() = 0;
    // The shareable on-screen windows, desktop windows excluded; none on failure.
    virtual void shareableContent(std::function<void(std::optional<std::vector<ShareableWindow>>)> completion) = 0;
    // One image of `window` as configured; none on failure.
    virtual void captureImage(const ShareableWindow& window, const WindowCaptureConfiguration& configuration,
                              std::function<void(std::optional<PixelImage>)> completion) = 0;
};

// Accurate text recognition in the given languages.
class TextRecognition {
public:
    // One recognition request; `cancel` may be called from any thread at any time and makes a
    // running or later `perform` of it fail.
    class Request {
    public:
        virtual ~Request() = default;
        virtual void cancel() = 0;
    };

    struct Options {
        bool accurate = true;
        std::vector<std::string> languages;  // "de-DE", "en-US", in order of preference
        bool usesLanguageCorrection = true;
    };

    virtual ~TextRecognition() = default;

    virtual std::shared_ptr<Request> makeRequest(const Options& options) = 0;
    // Runs the request on the image on the caller's thread: for each recognised observation in
    // order, its best candidate's text (absent for an observation without a candidate); none
    // when recognition fails or the request was cancelled.
    virtual std::optional<std::vector<std::optional<std::string>>> perform(Request& request,
                                                                           const PixelImage& image) = 0;
};

}  // namespace norvel2
