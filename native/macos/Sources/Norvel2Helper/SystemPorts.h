#pragma once

// Where the host gets its operating-system pieces: makers of the paste service, the hotkey tap
// and the capture engine (each an interface declared beside its piece in Norvel2System), and
// the platform readers. `main` fills SystemPorts with the real pieces; tests hand in their own.
// Each piece reports through the host's sink, which it is made with and holds weakly.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2System/Capture/HostCapture.h"
#include "Norvel2System/Keys/HostHotkeyTap.h"
#include "Norvel2System/Paste/HostPasteService.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

class TargetRegistry;

// What the host reads of the system itself.
struct HostPlatform {
    std::function<bool()> accessibilityTrusted;
    std::function<bool()> screenCaptureAllowed;
    std::function<PermissionState()> microphonePermission;  // granted, denied or notDetermined
    std::function<bool()> secureInputEnabled;
    std::function<std::optional<std::string>()> secureInputHolder;  // asked only while secure input is on
    std::function<void()> promptForAccessibility;
    std::function<void()> requestScreenCapture;
    // Asks the user (only called while undecided); `answered` runs on any thread afterwards.
    std::function<void(std::function<void()> answered)> requestMicrophoneAccess;
    // Sorted names of the other processes recording from an input device; throws when unreadable.
    std::function<std::vector<std::string>(pid_t owner)> microphoneUsers;
    std::function<std::vector<int64_t>()> heldKeys;  // key codes 0 to 255 held now, ascending
    std::function<std::optional<std::vector<std::pair<int64_t, int64_t>>>()> systemHotkeys;
    std::function<std::vector<std::pair<int64_t, std::string>>()> keyNames;
};

struct SystemPorts {
    HostPlatform platform;
    // The paste service shares the host's target registry (none when the host has no desktop).
    std::function<std::shared_ptr<HostPasteService>(std::weak_ptr<SystemMessageSink> sink,
                                                    std::shared_ptr<TargetRegistry> registry)>
        makePasteService;
    // Throws when the tap's key-event ring cannot be had; `failure` writes its text and ends the
    // helper with status 86.
    std::function<std::shared_ptr<HostHotkeyTap>(std::weak_ptr<SystemMessageSink> sink,
                                                 std::function<void(std::string_view)> failure)>
        makeHotkeyTap;
    std::function<std::shared_ptr<HostCapture>(std::weak_ptr<SystemMessageSink> sink)> makeCapture;
};

// Stand-ins for what is not there: a platform with nothing granted and nothing held, no tap, a
// paste service that can only block and a capture engine that can only fail. Every reply they
// give is one the main process already handles.
SystemPorts unavailableSystemPorts();

}  // namespace norvel2
