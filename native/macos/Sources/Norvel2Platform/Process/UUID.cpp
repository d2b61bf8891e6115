#include "Norvel2Platform/Process/UUID.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdint>

namespace norvel2 {

namespace {

// The kernel's random bytes, or false when it cannot give them.
bool kernelRandom(uint8_t (&bytes)[16]) {
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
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
    uint8_t value[16];
    if (kernelRandom(value)) {
        value[6] = static_cast<uint8_t>((value[6] & 0x0F) | 0x40);  // version 4: random
        value[8] = static_cast<uint8_t>((value[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    } else {
        ::uuid_generate_random(value);
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[value[i] >> 4]);
        text.push_back(digits[value[i] & 0x0F]);
    }
    return text;
}

}  // namespace norvel2
