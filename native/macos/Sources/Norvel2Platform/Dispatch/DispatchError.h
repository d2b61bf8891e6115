#pragma once

#include <stdexcept>

namespace norvel2 {

// A dispatch call that cannot be honoured without deadlocking or losing the work:
// a synchronous call from the queue's own thread, or work sent to a stopped queue.
class DispatchError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace norvel2
