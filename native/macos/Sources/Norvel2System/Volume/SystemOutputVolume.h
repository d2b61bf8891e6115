#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Norvel2System/Volume/OutputVolumeRunner.h"
#include "Norvel2System/Volume/OutputVolumeState.h"

namespace norvel2 {

// Reads and sets the output volume with automation scripts through one runner that lives as
// long as the helper. All calls come from the host's one volume queue; errors are
// OutputVolumeError (or the launcher's own error when no script could start).
class SystemOutputVolume {
public:
    static constexpr std::string_view deviceID = "mac-default-output";
    static constexpr std::string_view readScript =
        "set s to get volume settings\n"
        "return (output volume of s as text) & \"|\" & (output muted of s as text)";

    explicit SystemOutputVolume(std::shared_ptr<OutputVolumeRunner> runner);

    OutputVolumeState read();
    // Sets the volume (rounded to a whole number) and mute state, then reads back what the system reports.
    OutputVolumeState write(const std::string& deviceID, double volume, bool muted);
    // Lets the runner replay a kept write; true while a write still waits.
    bool resumeRefusedWrite();

    OutputVolumeRunner& runner() { return *runner_; }

    // The read script's answer "<volume>|<true|false>" (empty pieces between bars are ignored);
    // throws "OUTPUT_VOLUME_INVALID" for anything else.
    static OutputVolumeState parse(std::string_view output);
    // The write script for a volume already checked to be within 0 to 100.
    static std::string writeScript(double volume, bool muted);

private:
    std::shared_ptr<OutputVolumeRunner> runner_;
};

}  // namespace norvel2
