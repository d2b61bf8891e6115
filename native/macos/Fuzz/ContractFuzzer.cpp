// libFuzzer target over the input side of the helper protocol: frame reading, the size,
// JSON and schema checks (compiled and literal evaluation must agree) and decoding. A
// frame that decodes must encode again into a frame that passes the schema.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const char* what, const std::string& frame) {
    std::fprintf(stderr, "contract fuzzer: %s on frame of %zu bytes: %.400s\n", what, frame.size(), frame.c_str());
    std::abort();
}

void checkFrame(const std::string& frame) {
    // The reference parse never throws: a throw costs more than the parse of a short frame
    // under the sanitizers, and the verdict is the same (not JSON, or a number the parser
    // cannot hold, both give a discarded value).
    nlohmann::json value;
    bool parsed = false;
    if (frame.size() <= ContractValidation::maximumFrameBytes) {
        value = nlohmann::json::parse(frame, nullptr, false);
        parsed = !value.is_discarded();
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

// How a reading of the input ends.
enum class Ending { end, tooLarge, invalidUTF8 };

struct Reading {
    std::vector<std::string> frames;
    Ending ending = Ending::end;
};

// The frames by the plain rules: a line per 0x0A, a last line without one only when it is not
// empty; the first line longer than the limit ends the input as too large, else the first that
// is not well-formed UTF-8 ends it as such.
Reading plainReading(std::string_view input, std::size_t maximumBytes) {
    Reading reading;
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        const std::string_view line = input.substr(0, newline);
        if (line.size() > maximumBytes) {
            reading.ending = Ending::tooLarge;
            break;
        }
        if (!isWellFormedUTF8(line)) {
            reading.ending = Ending::invalidUTF8;
            break;
        }
        reading.frames.emplace_back(line);
        input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    }
    return reading;
}

// The reader's frames from the start of the descriptor. A frame that reaches the caller is
// checked right away (`each`), so a fault names the frame it happened on.
template <typename Each>
Reading readFrames(int fd, std::int64_t maximumBytes, Each each) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    Reading reading;
    FrameReader reader(fd, maximumBytes);
    try {
        while (auto frame = reader.read()) {
            each(*frame);
            reading.frames.push_back(std::move(*frame));
        }
    } catch (const FrameError& error) {
        reading.ending = error.kind() == FrameError::Kind::tooLarge ? Ending::tooLarge : Ending::invalidUTF8;
    }
    return reading;
}

void expectPlainReading(const Reading& read, std::string_view input, std::size_t maximumBytes) {
    const Reading plain = plainReading(input, maximumBytes);
    if (read.ending != plain.ending || read.frames != plain.frames) {
        fault("the reader and the plain reading of the input differ", std::string(input));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One in-memory file serves every input (rewritten in place); a file made and closed per
    // input cost more system calls than the reading it feeds.
    static const int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    fuzz::replaceContents(fd, data, size);
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const Reading full = readFrames(fd, 1048576, checkFrame);
    expectPlainReading(full, input, 1048576);
    // A small limit reaches the size refusal with short inputs. Its frames are ones the full
    // reading has just checked (the plain reading proves it), so they are not checked again.
    const Reading small = readFrames(fd, 48, [](const std::string&) {});
    expectPlainReading(small, input, 48);
    return 0;
}
