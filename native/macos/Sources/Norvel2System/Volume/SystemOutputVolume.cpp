#include "Norvel2System/Volume/SystemOutputVolume.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <locale.h>

#include "Norvel2System/Volume/OutputVolumeError.h"

namespace norvel2 {
namespace {

// A whole piece as a decimal number: digits with an optional sign, fraction and exponent;
// none for anything else (spaces, hexadecimal, trailing text).
std::optional<double> decimalNumber(std::string_view text) {
    // One sign at most: "+-0" is not a number.
    if (!text.empty() && text.front() == '+' && (text.size() < 2 || text[1] != '-')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
    if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;  // no "inf", "nan"
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // A well-formed number too small for a double (1e-400) is as near to 0 as the C
        // library reads it, and within range; one too large stays refused.
        static const locale_t plain = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
        const std::string copy(text);
        value = ::strtod_l(copy.c_str(), nullptr, plain);
        return std::fabs(value) < 1 ? std::optional<double>(value) : std::nullopt;
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

SystemOutputVolume::SystemOutputVolume(std::shared_ptr<OutputVolumeRunner> runner) : runner_(std::move(runner)) {}

OutputVolumeState SystemOutputVolume::read() { return parse(runner_->run(std::string(readScript), false)); }

OutputVolumeState SystemOutputVolume::write(const std::string& device, double volume, bool muted) {
    if (device != deviceID || !std::isfinite(volume) || volume < 0 || volume > 100) {
        throw OutputVolumeError(OutputVolumeError::invalid);
    }
    runner_->run(writeScript(volume, muted), true);
    return read();
}

bool SystemOutputVolume::resumeRefusedWrite() {
    runner_->resume();
    return runner_->waiting();
}

OutputVolumeState SystemOutputVolume::parse(std::string_view output) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t bar = output.find('|', start);
        const std::size_t end = bar == std::string_view::npos ? output.size() : bar;
        if (end > start) pieces.push_back(output.substr(start, end - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (pieces.size() != 2) throw OutputVolumeError(OutputVolumeError::invalid);
    const std::optional<double> volume = decimalNumber(pieces[0]);
    if (!volume || !(*volume >= 0 && *volume <= 100)) throw OutputVolumeError(OutputVolumeError::invalid);
    if (pieces[1] != "true" && pieces[1] != "false") throw OutputVolumeError(OutputVolumeError::invalid);
    return OutputVolumeState{std::string(deviceID), *volume, pieces[1] == "true"};
}

std::string SystemOutputVolume::writeScript(double volume, bool muted) {
    // Halves away from zero; -0.0 and 0.4 both give 0.
    const long whole = std::lround(volume);
    return "set volume output volume " + std::to_string(whole) + " output muted " + (muted ? "true" : "false");
}

}  // namespace norvel2
