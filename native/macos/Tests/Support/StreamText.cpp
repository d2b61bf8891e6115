/*
 * Splits a stream's text at line feeds and returns the first line breaking its rule, escaped for a
 * test message. A diagnostic line is a code of capitals, digits and underscores starting with a
 * capital, then optionally ':' and text free of control bytes. A frame line must parse as a JSON
 * object with "messageType". In both, a last line lacking its line feed counts as stray.
 */
#include "StreamText.h"

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvel2::test {

namespace {

bool isCodeCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool isDiagnosticLine(std::string_view line) {
    // A line starting with a digit, underscore or ':' is stray, e.g. "1ABC" or ":x".
    if (line.empty() || line[0] < 'A' || line[0] > 'Z') return false;
    std::size_t at = 0;
    while (at < line.size() && isCodeCharacter(line[at])) ++at;
    // A bare code such as "READY" is a whole line.
    if (at == line.size()) return true;
    if (line[at] != ':') return false;
    for (++at; at < line.size(); ++at) {
        const auto byte = static_cast<unsigned char>(line[at]);
        // Bytes from 0x80 up pass, so UTF-8 text is allowed; tab and DEL do not.
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::string escaped(std::string_view bytes) {
    std::string shown;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash is escaped too, as "\x5c", so a literal "\x01" in the text never looks like an
        // escaped byte.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            shown += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            shown += code;
        }
    }
    return shown;
}

}  // namespace

std::optional<std::string> firstStrayLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last line without its line feed is stray too.
        const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (end == std::string::npos) return escaped(line) + " (no line feed)";
        if (!isDiagnosticLine(line)) return escaped(line);
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> firstLineThatIsNoFrame(const std::string& output) {
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find('\n', start);
        const std::string_view line(output.data() + start, (end == std::string::npos ? output.size() : end) - start);
        if (end == std::string::npos) return escaped(line) + " (no line feed)";
        // With exceptions off, bad JSON yields a discarded value, which is no object.
        const auto frame = nlohmann::json::parse(line, nullptr, false);
        if (!frame.is_object() || !frame.contains("messageType")) return escaped(line);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace norvel2::test
