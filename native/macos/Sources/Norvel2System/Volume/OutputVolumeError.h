#pragma once

#include <stdexcept>
#include <string>

namespace norvel2 {

// A failed volume read or write. Never crosses the process boundary: the host answers every
// one of them with its own "OUTPUT_VOLUME_UNAVAILABLE" reply.
class OutputVolumeError : public std::runtime_error {
public:
    explicit OutputVolumeError(std::string domain) : std::runtime_error(domain), domain(std::move(domain)) {}

    std::string domain;  // "OUTPUT_VOLUME_UNAVAILABLE", "OUTPUT_VOLUME_TIMEOUT" or "OUTPUT_VOLUME_INVALID"
    int code = 1;

    static constexpr const char* unavailable = "OUTPUT_VOLUME_UNAVAILABLE";
    static constexpr const char* timeout = "OUTPUT_VOLUME_TIMEOUT";
    static constexpr const char* invalid = "OUTPUT_VOLUME_INVALID";
};

}  // namespace norvel2
