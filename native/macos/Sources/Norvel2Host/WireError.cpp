#include "Norvel2Host/WireError.h"

namespace norvel2 {

nlohmann::json errorPayload(const WireError& error) { return {{"code", error.code}, {"message", error.message}}; }

}  // namespace norvel2
