#include "Norvel2Platform/Process/UUID.h"

#include <uuid/uuid.h>

namespace norvel2 {

std::string makeUUIDString() {
    uuid_t value;
    ::uuid_generate_random(value);
    char text[37];
    ::uuid_unparse_upper(value, text);
    return std::string(text, 36);
}

}  // namespace norvel2
