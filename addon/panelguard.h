#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include "Norvel2Platform/WindowSystem/WindowSystem.h"

namespace norvel2::panelguard {

// The window system the module works on.
WindowSystem& windowSystem();

// Reads an 8-byte buffer argument as a view handle; false for anything else.
bool readHandle(napi_env env, napi_value value, WindowSystem::ViewHandle& handle);

// The shipped module adds nothing; the test build adds what tests need to script windows.
void registerExtraExports(napi_env env, napi_value exports);

}  // namespace norvel2::panelguard
