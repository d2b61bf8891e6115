#pragma once

// The helper protocol's payloads and limits, written down independently of the schema
// catalogue, and the test frames derived from them: a minimal valid frame per message,
// each bound and one step beyond it, absent keys, nulls and wrong types.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvel2::limits {

// One bound of the schema: where it applies (message, then keys; "[]" for list items and
// "|n" for the n-th alternative of a choice), the keyword and its value.
struct Limit {
    std::string path;
    std::string keyword;
    double bound = 0;

    bool operator<(const Limit& other) const {
        return std::tie(path, keyword, bound) < std::tie(other.path, other.keyword, other.bound);
    }
    bool operator==(const Limit& other) const = default;
};

struct Case {
    std::string name;
    nlohmann::json frame;
    bool valid = false;
    std::optional<Limit> limit;  // the bound this case probes, if any
};

struct MessageRow {
    std::string wireName;
    bool requestIdRequired = true;
};

// The 76 messages in their stored order.
std::vector<MessageRow> messageRows();

// The minimal valid frame of a message.
nlohmann::json minimalFrame(const std::string& wireName);

// Every case of the table, all messages.
const std::vector<Case>& cases();

}  // namespace norvel2::limits
