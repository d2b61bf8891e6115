#pragma once

// Where the host gets its operating-system pieces: makers of the paste service, the hotkey tap
// and the capture engine (each an interface declared beside its piece in Norvel2System), and
// the platform interfaces it reads itself. `main` fills SystemPorts with the real pieces; tests
// hand in their own. Each piece reports through the host's sink, which it is made with and
// holds weakly.

#include <functional>
#include <memory>
#include <string_view>

#include "Norvel2Platform/Audio/Audio.h"
#include "Norvel2System/Capture/HostCapture.h"
#include "Norvel2System/Keys/HelperStateReport.h"
#include "Norvel2System/Keys/HostHotkeyTap.h"
#include "Norvel2System/Paste/HostPasteService.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

class TargetRegistry;

// What the host reads of the system itself: the desktop's own interfaces. Besides the
// "HelperState" report it reads held keys, system shortcuts and key names off the keyboard, and
// who else records off the audio stack and the applications. Absent ones (a helper without a
// desktop): nothing granted, nothing held, no one else recording, no shortcuts or key names.
struct HostPlatform : HelperStatePlatform {
    std::shared_ptr<Audio> audio;
};

struct SystemPorts {
    HostPlatform platform;
    // The paste service shares the host's target registry (none when the host has no desktop).
    std::function<std::shared_ptr<HostPasteService>(std::weak_ptr<SystemMessageSink> sink,
                                                    std::shared_ptr<TargetRegistry> registry)>
        makePasteService;
    // Throws when the tap's key-event ring cannot be had; `failure` writes its text and ends the
    // helper with ExitStatus::hotkeyTapFailed.
    std::function<std::shared_ptr<HostHotkeyTap>(std::weak_ptr<SystemMessageSink> sink,
                                                 std::function<void(std::string_view)> failure)>
        makeHotkeyTap;
    std::function<std::shared_ptr<HostCapture>(std::weak_ptr<SystemMessageSink> sink)> makeCapture;
};

// Stand-ins for what is not there: no platform interfaces, no tap, a paste service that can
// only block and a capture engine that can only fail. Every reply they give is one the main
// process already handles.
SystemPorts unavailableSystemPorts();

}  // namespace norvel2
