/*
 * Gives the shipped build an empty registerExtraExports, so only preventActivation gets exported.
 */
#include "panelguard.h"

namespace norvel2::panelguard {

void registerExtraExports(napi_env, napi_value) {}

}  // namespace norvel2::panelguard
