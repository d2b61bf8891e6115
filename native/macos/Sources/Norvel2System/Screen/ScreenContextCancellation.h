#pragma once

// The cancel token of one context request: screen text, screenshot or name extraction. The
// request tables hold it; cancelling runs the recognition's handler once, outside the lock.

#include <memory>

#include "Norvel2Platform/Dispatch/CancelToken.h"

namespace norvel2 {

class ScreenContextCancellation final : public CancelToken {
public:
    static std::shared_ptr<ScreenContextCancellation> make() { return std::make_shared<ScreenContextCancellation>(); }
};

}  // namespace norvel2
