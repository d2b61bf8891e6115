// libFuzzer target over the cutting of context text (field texts, page text, screen text),
// which comes from other applications as any bytes. The first byte picks the bound, the rest
// is the text. The result is well-formed UTF-8 within the bound, a prefix of the text with
// ill-formed parts replaced, as long as the bound allows (one unit shorter only where a
// surrogate pair would not fit), and cutting it again changes nothing. The platform's repair
// of ill-formed text must replace exactly as the Unicode library does.
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Norvel2Platform/Text/UTF16.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2System/Targets/ContextText.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const std::string& what, std::string_view text, std::size_t maximum) {
    fuzz::fault("context text", what + " (bound " + std::to_string(maximum) + ", " + std::to_string(text.size()) +
                                    " bytes): " + std::string(text.substr(0, 400)));
}

// Every ill-formed part as one U+FFFD, by the Unicode library.
std::string repaired(std::string_view text) {
    std::string out;
    toUTF16(text).toUTF8String(out);
    return out;
}

std::size_t boundFrom(std::uint8_t selector) {
    // Mostly small bounds, so short inputs are cut; now and then the callers' own bounds.
    static constexpr std::array<std::size_t, 8> callers = {255, 256, 257, 8191, 8192, 8193, 0, 1};
    return selector < 248 ? selector % 64 : callers[selector - 248];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t maximum = boundFrom(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string whole = repaired(text);
    if (repairUTF8(text) != whole) fault("the platform's repair differs from the Unicode library's", text, maximum);

    const std::string cut = boundedContextText(text, maximum);
    const auto scalars = fuzz::decodeUTF8(cut);
    if (!scalars) fault("the result is not well-formed UTF-8", text, maximum);
    const std::size_t units = fuzz::utf16Units(*scalars);
    if (units > maximum) fault("the result exceeds the bound", text, maximum);
    if (!whole.starts_with(cut)) fault("the result is not a prefix of the repaired text", text, maximum);
    if (cut.size() < whole.size()) {
        // Cut short only where the next scalar does not fit.
        const auto rest = fuzz::decodeUTF8(whole.substr(cut.size()));
        if (!rest || rest->empty()) fault("the rest of the repaired text is not whole scalars", text, maximum);
        const std::size_t nextUnits = rest->front() > 0xFFFF ? 2 : 1;
        if (units + nextUnits <= maximum) fault("the result is shorter than the bound allows", text, maximum);
    }
    if (boundedContextText(cut, maximum) != cut) fault("cutting the result again changes it", text, maximum);
    if (!fuzz::decodeUTF8(text) && boundedContextText(whole, maximum) != cut) {
        fault("the repaired text is cut differently", text, maximum);
    }
    return 0;
}
