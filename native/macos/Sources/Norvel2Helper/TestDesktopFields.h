#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Norvel2Platform/Accessibility/Accessibility.h"

namespace norvel2 {

// The fields the test desktop control made or was asked about, under the small numbers it hands
// to its client ("field"). Any thread.
class TestDesktopFields {
public:
    int64_t add(AXElement field) {
        std::lock_guard lock(mutex_);
        const int64_t id = next_++;
        fields_.emplace(id, std::move(field));
        return id;
    }

    // Throws std::invalid_argument for a number it never handed out.
    AXElement at(int64_t id) const {
        std::lock_guard lock(mutex_);
        auto found = fields_.find(id);
        if (found == fields_.end()) throw std::invalid_argument("no such field");
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<int64_t, AXElement> fields_;
    int64_t next_ = 1;
};

}  // namespace norvel2
