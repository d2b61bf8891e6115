/*
 * Writes a JSON value as compact text through one recursive writer templated on a sink: TextSink
 * appends the bytes to a string, and LengthSink only counts them. Both entry points run the same
 * writer, so compactJSONLength always equals the size of compactJSONText for the same value, and
 * both throw in the same cases. Strings are copied in unescaped runs between the bytes that need
 * an escape.
 */
#include "Norvel2Contract/CompactJSON.h"

#include <charconv>
#include <string_view>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

namespace {

struct TextSink {
    std::string& text;
    void put(char c) { text.push_back(c); }
    void put(std::string_view run) { text.append(run); }
};

struct LengthSink {
    std::size_t length = 0;
    void put(char) { ++length; }
    void put(std::string_view run) { length += run.size(); }
};

template <class Sink>
void writeString(const std::string& value, Sink& sink) {
    if (!isWellFormedUTF8(value)) throw EncodingError("String is not valid UTF-8.");
    static constexpr char hex[] = "0123456789abcdef";
    sink.put('"');
    const std::string_view text(value);
    std::size_t runStart = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        // Bytes from 0x20 up stay in the current run, including 0x7F and every non-ASCII byte;
        // only a quote, a backslash or a control byte ends the run.
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // Flushes the pending run, which may be empty, before the escape is written; the next run
        // starts after this byte.
        sink.put(text.substr(runStart, index - runStart));
        runStart = index + 1;
        switch (byte) {
            case '"':
                sink.put(std::string_view("\\\""));
                break;
            case '\\':
                sink.put(std::string_view("\\\\"));
                break;
            case '\b':
                sink.put(std::string_view("\\b"));
                break;
            case '\f':
                sink.put(std::string_view("\\f"));
                break;
            case '\n':
                sink.put(std::string_view("\\n"));
                break;
            case '\r':
                sink.put(std::string_view("\\r"));
                break;
            case '\t':
                sink.put(std::string_view("\\t"));
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                sink.put(std::string_view(escape, sizeof escape));
            }
        }
    }
    // Flushes the tail after the last escape; for a string with no escapes this is the whole text
    // in one put.
    sink.put(text.substr(runStart));
    sink.put('"');
}

template <class Sink>
void writeValue(const nlohmann::json& value, Sink& sink) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            sink.put(std::string_view("null"));
            return;
        case nlohmann::json::value_t::boolean:
            sink.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
            return;
        case nlohmann::json::value_t::string:
            writeString(value.get_ref<const std::string&>(), sink);
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: {
            // 24 bytes hold the longest 64-bit form (20 digits, or a sign and 19 digits), so
            // to_chars never runs out of room here.
            char digits[24];
            const auto end = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                                 : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            return;
        }
        case nlohmann::json::value_t::number_float:
            // Few and short: the library's shortest round-trip form.
            sink.put(value.dump());
            return;
        case nlohmann::json::value_t::array: {
            sink.put('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) sink.put(',');
                first = false;
                writeValue(element, sink);
            }
            sink.put(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            sink.put('{');
            bool first = true;
            // Members come in the object's iteration order, which for nlohmann::json's map storage
            // is ascending key order, the order dump() writes.
            for (const auto& [key, member] : value.items()) {
                if (!first) sink.put(',');
                first = false;
                writeString(key, sink);
                sink.put(':');
                writeValue(member, sink);
            }
            sink.put('}');
            return;
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            break;
    }
    // Reached only by binary and discarded values, which break out of the switch.
    throw EncodingError("Value has no JSON text.");
}

}  // namespace

// The hint only reserves capacity; passing compactJSONLength(value) sizes the string exactly, at
// the cost of a second walk.
std::string compactJSONText(const nlohmann::json& value, std::size_t capacityHint) {
    std::string text;
    text.reserve(capacityHint);
    TextSink sink{text};
    writeValue(value, sink);
    return text;
}

std::size_t compactJSONLength(const nlohmann::json& value) {
    LengthSink sink;
    writeValue(value, sink);
    return sink.length;
}

}  // namespace norvel2
