#pragma once

// Support for the one place per helper where errors become wire replies: each helper keeps
// a table from its error kinds to a WireError and one function that turns a caught
// exception into a kind; the "Error" payload is built here.

#include <string_view>

#include "Norvel2Contract/Schema.h"

namespace norvel2 {

struct WireError {
    std::string_view code;
    std::string_view message;
};

// The "Error" payload {"code", "message"}; never "retryable".
Schema errorRecord(const WireError& error);

}  // namespace norvel2
