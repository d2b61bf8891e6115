// libFuzzer target over the output-volume script's answer ("<volume>|<true|false>"), text
// that another program prints. The parser must agree with a reading by the plain rules (two
// pieces between bars, empty ones dropped; a decimal number from 0 to 100; "true" or
// "false"), refuse everything else with the typed invalid error only, and read back what
// the system would print for any volume it accepted. The write script's whole volume is
// checked for volumes made from the same bytes.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "Norvel2System/Volume/OutputVolumeError.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const std::string& what, std::string_view text) {
    fuzz::fault("output volume",
                what + " for " + std::to_string(text.size()) + " bytes: " + std::string(text.substr(0, 400)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as people write it: an optional sign, digits with an optional fraction
// (or a fraction alone), an optional exponent; its value as the C library reads it.
std::optional<double> decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t from = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        if (i == from) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<OutputVolumeState> plainReading(std::string_view answer) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t bar; (bar = answer.find('|', start)) != std::string_view::npos; start = bar + 1) {
        if (bar > start) pieces.push_back(answer.substr(start, bar - start));
    }
    if (start < answer.size()) pieces.push_back(answer.substr(start));
    if (pieces.size() != 2) return std::nullopt;
    const auto volume = decimal(pieces[0]);
    if (!volume || !(*volume >= 0 && *volume <= 100)) return std::nullopt;
    if (pieces[1] != "true" && pieces[1] != "false") return std::nullopt;
    return OutputVolumeState{"mac-default-output", *volume, pieces[1] == "true"};
}

std::optional<OutputVolumeState> parsed(std::string_view answer) {
    try {
        return SystemOutputVolume::parse(answer);
    } catch (const OutputVolumeError& error) {
        if (error.domain != OutputVolumeError::invalid || error.code != 1) fault("a refusal of another kind", answer);
    } catch (...) {
        fault("an error that is not the typed one", answer);
    }
    return std::nullopt;
}

bool sameState(const std::optional<OutputVolumeState>& a, const std::optional<OutputVolumeState>& b) {
    if (!a || !b) return !a && !b;
    // -0 and 0 are one volume; the bits are compared otherwise.
    return a->deviceID == b->deviceID && a->muted == b->muted && a->volume == b->volume &&
           std::signbit(a->volume) == std::signbit(b->volume);
}

void checkWriteScript(double volume, bool muted) {
    if (!std::isfinite(volume) || volume < 0 || volume > 100) return;
    const std::string script = SystemOutputVolume::writeScript(volume, muted);
    const std::string head = "set volume output volume ";
    const std::string tail = muted ? " output muted true" : " output muted false";
    if (!script.starts_with(head) || !script.ends_with(tail) || script.size() <= head.size() + tail.size()) {
        fault("a write script of another form", script);
    }
    const std::string number = script.substr(head.size(), script.size() - head.size() - tail.size());
    for (const char c : number) {
        if (!isDigit(c)) fault("a write script with a volume that is not whole", script);
    }
    const long whole = std::strtol(number.c_str(), nullptr, 10);
    if (whole < 0 || whole > 100 || std::fabs(static_cast<double>(whole) - volume) > 0.5 ||
        (std::fabs(static_cast<double>(whole) - volume) == 0.5 && static_cast<double>(whole) < volume)) {
        fault("a write script with a volume not rounded half away from zero", script);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool cLocale = std::setlocale(LC_NUMERIC, "C") != nullptr;
    if (!cLocale) std::abort();
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto state = parsed(answer);
    const auto plain = plainReading(answer);
    if (!sameState(state, plain)) {
        fault(state ? "an answer outside the plain rules was accepted" : "an answer by the plain rules was refused",
              answer);
    }
    if (state) {
        // What the system prints for this volume reads back as the same state.
        char shortest[64];
        std::snprintf(shortest, sizeof shortest, "%.17g", state->volume);
        const std::string printed = std::string(shortest) + (state->muted ? "|true" : "|false");
        if (!sameState(parsed(printed), state)) fault("a printed volume does not read back", printed);
    }
    if (size >= 8) {
        double volume = 0;
        std::memcpy(&volume, data, sizeof volume);
        checkWriteScript(volume, (data[size - 1] & 1) != 0);
        checkWriteScript(static_cast<double>(data[0]) / 2.55, (data[1] & 1) != 0);
    }
    return 0;
}
