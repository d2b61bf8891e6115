#include "Norvel2Inference/InferenceArguments.h"

#include <limits>

namespace norvel2 {

std::optional<int32_t> parseSignedDecimal32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::optional<InferenceArguments> parseInferenceArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3) return std::nullopt;
    const auto pid = parseSignedDecimal32(arguments[2]);
    if (!pid || *pid < 2) return std::nullopt;
    return InferenceArguments{std::filesystem::path(arguments[1]), static_cast<pid_t>(*pid)};
}

std::filesystem::path profileFolder(const std::filesystem::path& directory) {
    // "audio/" names the same folder as "audio".
    std::filesystem::path folder = directory;
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    if (folder.filename() == "audio") return folder.parent_path();
    return directory;
}

std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now) {
    constexpr uint64_t largestWireTime = 9'999'999'999'999'999'999ULL;  // 19 digits
    uint64_t value = 0;
    if (now >= anchorPeer) {
        const uint64_t elapsed = now - anchorPeer;
        if (elapsed > std::numeric_limits<uint64_t>::max() - anchorMain) return std::nullopt;
        value = anchorMain + elapsed;
    } else {
        const uint64_t behind = anchorPeer - now;
        if (behind > anchorMain) return std::nullopt;
        value = anchorMain - behind;
    }
    if (value > largestWireTime) return std::nullopt;
    return value;
}

}  // namespace norvel2
