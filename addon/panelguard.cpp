// panelguard: keeps the overlay window from becoming the active window when clicked.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstring>

#include "Norvel2Platform/WindowSystem/WindowSystem.h"
#include "panelguard.h"

namespace {

napi_value throwError(napi_env env, const char* message) {
    napi_throw_error(env, nullptr, message);
    return nullptr;
}

}  // namespace

namespace norvel2::panelguard {

WindowSystem& windowSystem() { return SimulatedWindowSystem::shared(); }

bool readHandle(napi_env env, napi_value value, WindowSystem::ViewHandle& handle) {
    bool isBuffer = false;
    if (napi_is_buffer(env, value, &isBuffer) != napi_ok || !isBuffer) return false;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_buffer_info(env, value, &data, &length) != napi_ok || length != sizeof handle || data == nullptr) {
        return false;
    }
    std::memcpy(&handle, data, sizeof handle);  // machine byte order, as the host writes it
    return true;
}

}  // namespace norvel2::panelguard

extern "C" napi_value PreventActivation(napi_env env, napi_callback_info info) {
    using namespace norvel2;
    size_t count = 1;
    napi_value argument = nullptr;
    if (napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr) != napi_ok || argument == nullptr) {
        return throwError(env, "NATIVE_WINDOW_HANDLE_REQUIRED");
    }
    WindowSystem::ViewHandle handle = 0;
    if (!panelguard::readHandle(env, argument, handle)) return throwError(env, "NATIVE_WINDOW_HANDLE_REQUIRED");

    // The handle comes from JavaScript: it is only looked up among the views that exist,
    // never used as an address, so a stale or made-up handle cannot crash the process.
    WindowSystem& system = panelguard::windowSystem();
    const auto window = system.windowOfView(handle);
    if (!window || !system.applicationHasWindow(*window) || !system.supportsActivationSwitch(*window)) {
        return throwError(env, "PREVENT_ACTIVATION_UNAVAILABLE");
    }
    system.setPreventsActivation(*window, true);
    napi_value result = nullptr;
    napi_get_boolean(env, system.preventsActivation(*window), &result);
    return result;
}

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_value function = nullptr;
    napi_create_function(env, "preventActivation", NAPI_AUTO_LENGTH, PreventActivation, nullptr, &function);
    napi_set_named_property(env, exports, "preventActivation", function);
    norvel2::panelguard::registerExtraExports(env, exports);
    return exports;
}
