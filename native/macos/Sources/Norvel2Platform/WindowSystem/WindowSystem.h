#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace norvel2 {

// What the overlay addon needs of the window system: find the window that holds a view,
// check the window belongs to the application, and flip its activation switch.
class WindowSystem {
public:
    // The value the host hands out for a view; only ever compared, never dereferenced.
    using ViewHandle = uint64_t;
    using WindowID = uint64_t;

    virtual ~WindowSystem() = default;

    // The window holding the view; none for an unknown view or one outside any window.
    virtual std::optional<WindowID> windowOfView(ViewHandle view) const = 0;
    virtual bool applicationHasWindow(WindowID window) const = 0;
    // Whether the window offers both the setter and the getter of the switch.
    virtual bool supportsActivationSwitch(WindowID window) const = 0;
    virtual void setPreventsActivation(WindowID window, bool prevents) = 0;
    virtual bool preventsActivation(WindowID window) const = 0;
};

// The window system this OS has for the addon: an in-memory desktop of one application that
// tests script. A handle is the address of a live view record, as the host would hand out.
class SimulatedWindowSystem final : public WindowSystem {
public:
    static SimulatedWindowSystem& shared();

    std::optional<WindowID> windowOfView(ViewHandle view) const override;
    bool applicationHasWindow(WindowID window) const override;
    bool supportsActivationSwitch(WindowID window) const override;
    void setPreventsActivation(WindowID window, bool prevents) override;
    bool preventsActivation(WindowID window) const override;

    // A new window in the application's window list; `withSwitch` false models a system
    // whose windows lack the activation switch.
    WindowID createWindow(bool withSwitch = true);
    // A new view, inside `window` when given and still open, else outside any window.
    ViewHandle createView(std::optional<WindowID> window);
    // Removes the window from the application's list; its views stay but show no window.
    void closeWindow(WindowID window);
    // Takes the view out of its window.
    void detachView(ViewHandle view);
    // Frees the view; its handle becomes stale.
    void destroyView(ViewHandle view);
    // A click on the window: true when it would become the active window (it is open and does
    // not prevent activation). Which window is active is not kept.
    bool activate(WindowID window);

private:
    struct View {
        std::optional<WindowID> window;
    };
    struct Window {
        bool withSwitch = true;
        bool open = true;
        bool preventsActivation = false;
    };

    mutable std::mutex mutex_;
    std::map<ViewHandle, View*> views_;
    std::map<WindowID, Window> windows_;
    WindowID nextWindow_ = 1;
};

}  // namespace norvel2
