// libFuzzer target over the browser URL check: the address text comes from another
// application's accessibility tree and may be any bytes. An accepted address is well-formed
// UTF-8 within its bound, is the input less white space and line breaks at its ends, starts
// with http:// or https:// and a host, and is accepted again unchanged, also with white space
// around it or its scheme in capitals. A plain address built from the same bytes is accepted.
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Norvel2System/Browser/BrowserContext.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const std::string& what, std::string_view text) {
    fuzz::fault("browser URL",
                what + " for " + std::to_string(text.size()) + " bytes: " + std::string(text.substr(0, 400)));
}

bool allWhiteSpace(std::string_view text) {
    const auto scalars = fuzz::decodeUTF8(text);
    if (!scalars) return false;
    for (const char32_t c : *scalars) {
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void checkAccepted(std::string_view text, const std::string& url) {
    const auto scalars = fuzz::decodeUTF8(url);
    if (!scalars) fault("an accepted address is not well-formed UTF-8", text);
    if (fuzz::utf16Units(*scalars) > BrowserContext::maximumURLUnits) fault("an accepted address is too long", text);
    const std::size_t at = text.find(url);
    if (url.empty() || at == std::string_view::npos || !allWhiteSpace(text.substr(0, at)) ||
        !allWhiteSpace(text.substr(at + url.size()))) {
        fault("an accepted address is not the input trimmed", text);
    }
    const std::string head = lower(url.substr(0, 8));
    const std::size_t rest = head.starts_with("http://") ? 7 : head.starts_with("https://") ? 8 : 0;
    if (rest == 0 || rest == url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') {
        fault("an accepted address has no http or https scheme and host", text);
    }
    if (BrowserContext::validURL(url) != url) fault("an accepted address is not accepted again as it is", text);
    const std::string around = " \t\u00A0\u2028" + url + "\n\u3000\r";
    if (BrowserContext::validURL(around) != url) fault("white space around an accepted address changes it", text);
    std::string capitals = url;
    for (std::size_t i = 0; i < rest - 3; ++i) capitals[i] = static_cast<char>(capitals[i] & ~0x20);
    if (BrowserContext::validURL(capitals) != capitals) fault("a scheme in capitals is refused", text);
}

// An address anyone would accept: a scheme, a host of letters, digits and dots between
// letters, and a path of printable ASCII, all taken from the input's bytes.
std::string plainAddress(const std::uint8_t* data, std::size_t size) {
    std::string url = size > 0 && (data[0] & 1) ? "https://" : "http://";
    const std::size_t hostLength = size > 1 ? 1 + data[1] % 24 : 1;
    for (std::size_t i = 0; i < hostLength; ++i) {
        const std::uint8_t b = 2 + i < size ? data[2 + i] : 0;
        url += i > 0 && i + 1 < hostLength && b % 9 == 0 ? '.' : static_cast<char>('a' + b % 26);
    }
    url += '/';
    for (std::size_t i = 2 + hostLength; i < size; ++i) url += static_cast<char>(0x21 + data[i] % 94);
    return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = BrowserContext::validURL(text)) checkAccepted(text, *url);

    const std::string plain = plainAddress(data, size);
    const auto accepted = BrowserContext::validURL(plain);
    if (plain.size() <= BrowserContext::maximumURLUnits ? accepted != plain : accepted.has_value()) {
        fault("a plain address is judged wrongly", plain);
    }
    return 0;
}
