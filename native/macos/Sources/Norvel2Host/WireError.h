#pragma once

// Support for the one place per helper where errors become wire replies: each helper keeps
// a table from its error kinds to a WireError and one function that turns a caught
// exception into a kind; the "Error" payload is built here.

#include <string_view>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/Schema.h"

namespace norvel2 {

struct WireError {
    std::string_view code;
    std::string_view message;
};

// The "Error" payload {"code", "message"}; never "retryable". errorPayload is the same as JSON.
Schema errorRecord(const WireError& error);
nlohmann::json errorPayload(const WireError& error);

}  // namespace norvel2
