/*
 * Copies the error's code and message views into owned strings of a new Schema.
 */
#include "Norvel2Host/WireError.h"

namespace norvel2 {

Schema errorRecord(const WireError& error) {
    Schema record;
    record.code = std::string(error.code);
    record.message = std::string(error.message);
    return record;
}

}  // namespace norvel2
