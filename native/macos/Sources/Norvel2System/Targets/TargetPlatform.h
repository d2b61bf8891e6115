#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace norvel2 {

class Accessibility;
class Applications;
class Clock;
class Keyboard;
class Pasteboard;

// The desktop interfaces and the clock that target capture and the context reader use; the
// helper fills it from its desktop, tests from a simulated one on a manual clock.
struct TargetPlatform {
    std::shared_ptr<Applications> applications;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Clock> clock;
    // Where diagnostic lines go; standard error when empty.
    std::function<void(std::string_view line)> diagnostic;
};

}  // namespace norvel2
