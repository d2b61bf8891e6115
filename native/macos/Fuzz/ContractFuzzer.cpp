// libFuzzer target over the input side of the helper protocol: frame reading, the size,
// JSON and schema checks (compiled and literal evaluation must agree) and decoding. A frame
// that decodes must encode again into a frame that passes the schema and that one more decoding
// and encoding leaves unchanged, must be one JSON text over its whole length (by a grammar check
// of its own, not the parser's idea of where its input ends), and the message loop must accept
// exactly the frames the envelope does.
#include <cctype>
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
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Contract/MessageLoop.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const char* what, const std::string& frame) {
    std::fprintf(stderr, "contract fuzzer: %s on frame of %zu bytes: %.400s\n", what, frame.size(), frame.c_str());
    std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether all of `text` is one JSON text by the grammar (RFC 8259), read to its last byte.
// Only the grammar: the parser's own limits (numbers it cannot hold, escaped lone
// surrogates) and UTF-8 inside strings are left to the parse beside it. Iterative, so a
// megabyte of brackets cannot exhaust the stack.
bool isWholeJSONText(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto blank = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < n && isDigit(text[i])) ++i;
        return i > from;
    };
    const auto string = [&] {
        if (i >= n || text[i] != '"') return false;
        for (++i; i < n; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (++i >= n) return false;
            const char e = text[i];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (++i >= n || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    };
    const auto number = [&] {
        if (i < n && text[i] == '-') ++i;
        if (i < n && text[i] == '0') {
            ++i;
        } else if (i >= n || text[i] < '1' || text[i] > '9' || !digits()) {
            return false;
        }
        if (i < n && text[i] == '.' && (++i, !digits())) return false;
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
            if (!digits()) return false;
        }
        return true;
    };
    const auto word = [&](std::string_view w) {
        if (text.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    };
    // A member's key and colon, after "{" or ",".
    const auto key = [&] {
        blank();
        if (!string()) return false;
        blank();
        if (i >= n || text[i] != ':') return false;
        ++i;
        return true;
    };
    // A byte order mark before the text may be ignored, and the parser does.
    if (text.starts_with("\xEF\xBB\xBF")) i = 3;
    std::vector<char> open;  // the closing bracket of each open object or array
    for (;;) {
        // A value is due.
        blank();
        if (i >= n) return false;
        const char c = text[i];
        if (c == '{' || c == '[') {
            ++i;
            blank();
            const char close = c == '{' ? '}' : ']';
            if (i < n && text[i] == close) {
                ++i;
            } else {
                open.push_back(close);
                if (c == '{' && !key()) return false;
                continue;
            }
        } else if (!(c == '"'   ? string()
                     : c == 't' ? word("true")
                     : c == 'f' ? word("false")
                     : c == 'n' ? word("null")
                                : number())) {
            return false;
        }
        // A value has ended: close what it ends, then a separator or the end of the text.
        for (;;) {
            blank();
            if (open.empty()) return i == n;
            if (i >= n) return false;
            const char d = text[i++];
            if (d == open.back()) {
                open.pop_back();
                continue;
            }
            if (d != ',') return false;
            if (open.back() == '}' && !key()) return false;
            break;
        }
    }
}

void checkFrame(const std::string& frame) {
    // The reference parse never throws: a throw costs more than the parse of a short frame
    // under the sanitizers, and the verdict is the same (not JSON, or a number the parser
    // cannot hold, both give a discarded value). The parser stops at a NUL byte as at the
    // end of its input, so its verdict alone would let a frame with trailing bytes after a
    // NUL pass as the value before it; the grammar check reads every byte.
    nlohmann::json value;
    bool parsed = false;
    if (frame.size() <= ContractValidation::maximumFrameBytes) {
        value = nlohmann::json::parse(frame, nullptr, false);
        parsed = !value.is_discarded() && isWholeJSONText(frame);
    }
    bool conforms = false;
    if (parsed) {
        conforms = ContractValidation::conforms(value);
        if (conforms != ContractValidation::matches(value, ContractSchema::value())) {
            fault("compiled and literal evaluation disagree", frame);
        }
    }
    bool accepted = false;
    try {
        const ContractMessage message = ContractMessage::fromData(frame);
        accepted = true;
        if (!conforms) {
            fault(parsed ? "a frame outside the schema was accepted" : "a frame that is not one JSON text was accepted",
                  frame);
        }
        const std::string encoded = message.jsonData();
        ContractValidation::validate(encoded);
        // The helpers encode and check an outgoing record once: that frame must already be what
        // decoding it and encoding the record again gives.
        const std::string once = encodeFrame(message);
        if (encodeFrame(ContractMessage::fromData(std::string_view(once).substr(0, once.size() - 1))) != once) {
            fault("a frame encoded once differs from its record encoded again", frame);
        }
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
    if (acceptMessage(frame).has_value() != accepted) {
        fault("the message loop and the envelope disagree", frame);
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
