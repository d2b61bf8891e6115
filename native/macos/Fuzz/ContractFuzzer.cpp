// libFuzzer target over the input side of the helper protocol: frame reading, the size,
// JSON and schema checks (compiled and literal evaluation must agree) and decoding. A
// frame that decodes must encode again into a frame that passes the schema.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameReader.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const char* what, const std::string& frame) {
    std::fprintf(stderr, "contract fuzzer: %s on frame of %zu bytes: %.400s\n", what, frame.size(), frame.c_str());
    std::abort();
}

void checkFrame(const std::string& frame) {
    nlohmann::json value;
    bool parsed = false;
    if (frame.size() <= ContractValidation::maximumFrameBytes) {
        try {
            value = nlohmann::json::parse(frame);
            parsed = true;
        } catch (const nlohmann::json::exception&) {
            // Not JSON, or a number the parser cannot hold (out_of_range 406): refused alike.
        }
    }
    bool conforms = false;
    if (parsed) {
        conforms = ContractValidation::conforms(value);
        if (conforms != ContractValidation::matches(value, ContractSchema::value())) {
            fault("compiled and literal evaluation disagree", frame);
        }
    }
    try {
        const ContractMessage message = ContractMessage::fromData(frame);
        if (!conforms) {
            fault("a frame outside the schema was accepted", frame);
        }
        const std::string encoded = message.jsonData();
        ContractValidation::validate(encoded);
    } catch (const ContractError& error) {
        if (conforms && error.domain() == "Norvel2Contract") {
            fault(error.what(), frame);
        }
    } catch (const nlohmann::json::exception&) {
        if (parsed) {
            fault("a parsed frame failed in the JSON library", frame);
        }
    } catch (const DecodingError&) {
        // A frame within the schema that the records cannot hold is refused as a whole.
    }
}

void readFrames(const std::uint8_t* data, std::size_t size, std::int64_t maximumBytes) {
    const int fd = ::memfd_create("frames", 0);
    if (fd < 0) {
        std::abort();
    }
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    FrameReader reader(fd, maximumBytes);
    try {
        while (auto frame = reader.read()) {
            if (frame->size() > static_cast<std::size_t>(maximumBytes)) {
                fault("a frame beyond the reader's limit", *frame);
            }
            checkFrame(*frame);
        }
    } catch (const FrameError&) {
        // Too large or malformed UTF-8 ends the input, as it ends a helper's loop.
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readFrames(data, size, 1048576);
    readFrames(data, size, 48);  // a small limit reaches the size refusal with short inputs
    return 0;
}
