/*
 * A simulated window system held in one shared instance. Windows are tracked by ID in windows_
 * with open, switch and activation flags. Views are tracked by a handle that is the address of a
 * heap View holding its optional window. Every method takes mutex_, so callers on any thread see
 * consistent state. Closing a window keeps its entry, marks it not open and detaches its views.
 */
#include "Norvel2Platform/WindowSystem/WindowSystem.h"

namespace norvel2 {

SimulatedWindowSystem& SimulatedWindowSystem::shared() {
    // Allocated once on the first call and never deleted, so it stays usable during static
    // destruction.
    static SimulatedWindowSystem* const instance = new SimulatedWindowSystem();
    return *instance;
}

std::optional<WindowSystem::WindowID> SimulatedWindowSystem::windowOfView(ViewHandle view) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = views_.find(view);
    if (found == views_.end()) return std::nullopt;
    return found->second->window;
}

bool SimulatedWindowSystem::applicationHasWindow(WindowID window) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    return found != windows_.end() && found->second.open;
}

bool SimulatedWindowSystem::supportsActivationSwitch(WindowID window) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    return found != windows_.end() && found->second.withSwitch;
}

void SimulatedWindowSystem::setPreventsActivation(WindowID window, bool prevents) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    // Windows made without the switch ignore this, so their preventsActivation stays as it was.
    if (found != windows_.end() && found->second.withSwitch) found->second.preventsActivation = prevents;
}

bool SimulatedWindowSystem::preventsActivation(WindowID window) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    return found != windows_.end() && found->second.preventsActivation;
}

WindowSystem::WindowID SimulatedWindowSystem::createWindow(bool withSwitch) {
    std::lock_guard<std::mutex> guard(mutex_);
    const WindowID id = nextWindow_++;
    // operator[] creates the entry. IDs come from a counter, so each call gets a new one.
    windows_[id].withSwitch = withSwitch;
    return id;
}

WindowSystem::ViewHandle SimulatedWindowSystem::createView(std::optional<WindowID> window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto* view = new View();
    if (window) {
        auto found = windows_.find(*window);
        // An unknown or closed window leaves the view unattached rather than failing.
        if (found != windows_.end() && found->second.open) view->window = *window;
    }
    const auto handle = static_cast<ViewHandle>(reinterpret_cast<uintptr_t>(view));
    views_[handle] = view;
    return handle;
}

void SimulatedWindowSystem::closeWindow(WindowID window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    found->second.open = false;
    for (auto& [handle, view] : views_) {
        if (view->window == window) view->window.reset();
    }
}

void SimulatedWindowSystem::detachView(ViewHandle view) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = views_.find(view);
    if (found != views_.end()) found->second->window.reset();
}

void SimulatedWindowSystem::destroyView(ViewHandle view) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = views_.find(view);
    if (found == views_.end()) return;
    delete found->second;
    views_.erase(found);
}

bool SimulatedWindowSystem::activate(WindowID window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(window);
    // Activation fails for an unknown, closed or activation-preventing window.
    return found != windows_.end() && found->second.open && !found->second.preventsActivation;
}

}  // namespace norvel2
