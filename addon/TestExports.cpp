// Exports of the test build only: script the simulated desktop from JavaScript.
#include <cstring>
#include <optional>

#include "panelguard.h"

// Defined with C linkage in panelguard.cpp and declared here, so apiVersion reports the same
// number the module declares to Node.
extern "C" int32_t node_api_module_get_api_version_v1(void);

namespace norvel2::panelguard {
namespace {

// This is the same shared instance that windowSystem() returns in panelguard.cpp, so windows and
// views scripted from tests are the ones preventActivation looks up.
SimulatedWindowSystem& desktop() { return SimulatedWindowSystem::shared(); }

// count starts as the capacity of values. napi_get_cb_info copies up to that many arguments, fills
// unused slots with undefined, and then sets count to the number the caller actually passed.
struct Arguments {
    size_t count = 4;
    napi_value values[4] = {};
};

Arguments argumentsOf(napi_env env, napi_callback_info info) {
    Arguments args;
    napi_get_cb_info(env, info, &args.count, args.values, nullptr, nullptr);
    return args;
}

// Returns empty when the argument is absent, is not a number, or is not positive, so 0 and -3 are
// refused while 5 becomes window 5.
std::optional<WindowSystem::WindowID> windowArgument(napi_env env, const Arguments& args, size_t index) {
    if (args.count <= index) return std::nullopt;
    int64_t value = 0;
    if (napi_get_value_int64(env, args.values[index], &value) != napi_ok || value <= 0) return std::nullopt;
    return static_cast<WindowSystem::WindowID>(value);
}

napi_value number(napi_env env, uint64_t value) {
    napi_value result = nullptr;
    napi_create_int64(env, static_cast<int64_t>(value), &result);
    return result;
}

napi_value boolean(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

// Writes the handle's bytes, in machine order, into a buffer exactly sizeof handle long.
// readHandle accepts exactly this form, so the result can go straight to preventActivation,
// detachView or destroyView.
napi_value handleBuffer(napi_env env, WindowSystem::ViewHandle handle) {
    void* data = nullptr;
    napi_value result = nullptr;
    napi_create_buffer(env, sizeof handle, &data, &result);
    std::memcpy(data, &handle, sizeof handle);
    return result;
}

// Leaves a pending TypeError; returning nullptr hands control back to JavaScript, where that
// exception is raised.
napi_value invalid(napi_env env) {
    napi_throw_type_error(env, nullptr, "bad test argument");
    return nullptr;
}

// createWindow(withSwitch = true) -> window id
napi_value CreateWindow(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    // With no argument the window gets the switch; an argument is read as a boolean.
    bool withSwitch = true;
    if (args.count > 0) napi_get_value_bool(env, args.values[0], &withSwitch);
    return number(env, desktop().createWindow(withSwitch));
}

// createView(windowId?) -> 8-byte handle buffer
napi_value CreateView(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    // An absent or invalid id reaches createView as nullopt instead of throwing.
    return handleBuffer(env, desktop().createView(windowArgument(env, args, 0)));
}

napi_value CloseWindow(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    auto window = windowArgument(env, args, 0);
    if (!window) return invalid(env);
    desktop().closeWindow(*window);
    return nullptr;
}

// One callback body serves every handle-taking member; it is instantiated for detachView and
// destroyView.
template <void (SimulatedWindowSystem::*Action)(WindowSystem::ViewHandle)>
napi_value ViewAction(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    WindowSystem::ViewHandle handle = 0;
    // The handle must be a buffer of exactly sizeof handle bytes; anything else throws.
    if (args.count < 1 || !readHandle(env, args.values[0], handle)) return invalid(env);
    (desktop().*Action)(handle);
    return nullptr;
}

napi_value PreventsActivation(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    auto window = windowArgument(env, args, 0);
    if (!window) return invalid(env);
    return boolean(env, desktop().preventsActivation(*window));
}

napi_value Activate(napi_env env, napi_callback_info info) {
    auto args = argumentsOf(env, info);
    auto window = windowArgument(env, args, 0);
    if (!window) return invalid(env);
    return boolean(env, desktop().activate(*window));
}

napi_value ApiVersion(napi_env env, napi_callback_info) {
    return number(env, static_cast<uint64_t>(node_api_module_get_api_version_v1()));
}

void define(napi_env env, napi_value exports, const char* name, napi_callback callback) {
    napi_value function = nullptr;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
    napi_set_named_property(env, exports, name, function);
}

}  // namespace

// In the test build, napi_register_module_v1 calls this after defining preventActivation, and it
// adds eight more functions to the same exports object.
void registerExtraExports(napi_env env, napi_value exports) {
    define(env, exports, "createWindow", CreateWindow);
    define(env, exports, "createView", CreateView);
    define(env, exports, "closeWindow", CloseWindow);
    define(env, exports, "detachView", ViewAction<&SimulatedWindowSystem::detachView>);
    define(env, exports, "destroyView", ViewAction<&SimulatedWindowSystem::destroyView>);
    define(env, exports, "preventsActivation", PreventsActivation);
    define(env, exports, "activate", Activate);
    define(env, exports, "apiVersion", ApiVersion);
}

}  // namespace norvel2::panelguard
