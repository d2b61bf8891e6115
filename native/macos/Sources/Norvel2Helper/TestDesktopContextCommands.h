#pragma once

// The test desktop control's commands for context reads, browsers and the output volume
// (fields as in TestDesktopControl.h; every answer also gets "ok"):
//   "outputVolume" {"volume"?, "muted"?, "latencyMs"?, "failing"?} -> {"volume", "muted", "scriptsRun"}
//   "openBrowser" {"bundleId", "name", "url"?, "text"?, "front"?}   -> {"pid"}: installed and running
//   "automationPrompt" {"bundleId", "allow"}                        -> {}: the user's answer to the prompt
//   "automationLatency" {"bundleId", "ms"}                          -> {}: every script to it takes that long
//   "nameTagger" {"names"?, "tokenLatencyMs"?}                      -> {}: personal names taught, latency
//   "showWindow" {"pid", "number", "lines"?}                        -> {}: in front of every window
//   "screen" {"hold"?, "release"?, "allowed"?, "recognitionLatencyMs"?}
//                                                                   -> {}: completions held or let go,
//                                                                      Screen Recording, recognition time
//   "bringToFront" {"pid"} / "quitApplication" {"pid"}              -> {}

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// None when `command` is not one of these; throws std::exception for bad fields.
std::optional<nlohmann::json> runContextControlCommand(SimulatedDesktop& desktop, const std::string& command,
                                                       const nlohmann::json& request);

}  // namespace norvel2
