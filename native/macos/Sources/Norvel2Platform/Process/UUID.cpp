#include "Norvel2Platform/Process/UUID.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdint>

namespace norvel2 {

namespace {

// The kernel's random bytes, or false when it cannot give them.
bool kernelRandom(uuid_t bytes) {
    size_t filled = 0;
    while (filled < sizeof(uuid_t)) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof(uuid_t) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

std::string makeUUIDString() {
    // Straight from the kernel: one system call, where libuuid also gathers process facts to
    // stir into its own generator (the helpers make one at every start).
    uuid_t value;
    if (kernelRandom(value)) {
        value[6] = static_cast<uint8_t>((value[6] & 0x0F) | 0x40);  // version 4: random
        value[8] = static_cast<uint8_t>((value[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    } else {
        ::uuid_generate_random(value);
    }
    char text[37];
    ::uuid_unparse_upper(value, text);
    return std::string(text, 36);
}

}  // namespace norvel2
