// libFuzzer target over the text rules of the post-paste verification; the field's text
// comes from another application as any bytes. Collapsing gives well-formed UTF-8 with no
// two white space scalars in a row, only U+0020 as white space, the other scalars of the
// repaired text in order, and is idempotent. The wanted text (the first 200 characters of
// the collapsed dictation) is a prefix of it, and a field that shows the dictation, in any
// canonically equivalent form, contains it.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Norvel2Platform/Text/UTF16.h"
#include "Norvel2System/Paste/FieldText.h"

namespace {

using namespace norvel2;

constexpr std::size_t wantedCharacters = 200;

// The report gives the input's full byte count but only its first 400 bytes, so a long input still
// yields a bounded line. fuzz::fault prints the line and aborts, so this never returns.
[[noreturn]] void fault(const std::string& what, std::string_view text) {
    fuzz::fault("field text",
                what + " for " + std::to_string(text.size()) + " bytes: " + std::string(text.substr(0, 400)));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The checker's own list of white space scalars. A scalar outside it counts as an other scalar and
// must survive collapsing in order. U+0020 is the only member allowed to stay in the collapsed
// text.
bool isCollapsedWhiteSpace(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

// Counts extended grapheme clusters with ICU's root-locale character break iterator. first() sets
// the position to 0, and each next() before DONE adds one boundary, so "e" followed by U+0301
// counts 1 and an empty text counts 0.
std::size_t characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) std::abort();
    const icu::UnicodeString source = toUTF16(text);
    breaks->setText(source);
    std::size_t count = 0;
    for (breaks->first(); breaks->next() != icu::BreakIterator::DONE;) ++count;
    return count;
}

// Gives the text in NFC when composed is true and in NFD otherwise. A failing ICU call aborts,
// because it is not a finding against FieldText.
std::string normalized(const std::string& text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) std::abort();
    const icu::UnicodeString out = form->normalize(toUTF16(text), status);
    if (U_FAILURE(status)) std::abort();
    return utf8(out);
}

void checkCollapsed(std::string_view text, const std::string& collapsed) {
    const auto scalars = fuzz::decodeUTF8(collapsed);
    if (!scalars) fault("collapsed text is not well-formed UTF-8", text);
    if (FieldText::collapsed(collapsed) != collapsed) fault("collapsing twice changes the text", text);
    // An input of only white space, such as "\t\t", has no other scalars. The rules below then
    // leave exactly one possible non-empty result: " ".
    if (text.empty() != collapsed.empty()) fault("collapsing empties a text or fills an empty one", text);
    std::u32string others;
    bool previousWhite = false;
    for (const char32_t c : *scalars) {
        const bool white = isCollapsedWhiteSpace(c);
        if (white && c != 0x20) fault("white space other than U+0020 is left", text);
        if (white && previousWhite) fault("two white space scalars in a row", text);
        previousWhite = white;
        if (!white) others.push_back(c);
    }
    // Round-tripping the input through UTF-16 gives the repaired text. Its non-white scalars must
    // equal others exactly, so collapsing may drop or merge white space but never add, drop or
    // reorder anything else.
    std::u32string expected;
    const auto repaired = fuzz::decodeUTF8(utf8(toUTF16(text)));
    if (!repaired) std::abort();
    for (const char32_t c : *repaired) {
        if (!isCollapsedWhiteSpace(c)) expected.push_back(c);
    }
    if (others != expected) fault("the other scalars are not the repaired text's", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string collapsed = FieldText::collapsed(text);
    checkCollapsed(text, collapsed);

    // The wanted text is cut from the collapsed dictation, not from the raw input.
    const std::string wanted = FieldText::prefix(collapsed, wantedCharacters);
    if (!collapsed.starts_with(wanted)) fault("the wanted text is not a prefix of the collapsed text", text);
    // For example, a collapsed text of 260 characters must give a 200-character wanted text, and
    // one of 50 must give all 50.
    if (characterCount(wanted) != std::min(wantedCharacters, characterCount(collapsed))) {
        fault("the wanted text does not hold the first 200 characters", text);
    }
    // These containment rules must hold whatever the input: a text contains itself, the empty
    // text, and its own wanted prefix.
    if (!FieldText::contains(collapsed, collapsed)) fault("a text does not contain itself", text);
    if (!FieldText::contains(collapsed, "")) fault("a text does not contain the empty text", text);
    if (!FieldText::contains(collapsed, wanted)) fault("the field showing the dictation lacks the wanted text", text);
    // For each of NFC and NFD, the field is taken to show the dictation in that form and is
    // collapsed again. It must still contain the wanted text cut from the unnormalized form, so
    // contains has to match canonically equivalent spellings such as a composed and a decomposed
    // é.
    for (const bool composed : {true, false}) {
        const std::string shown = normalized(collapsed, composed);
        if (!FieldText::contains(FieldText::collapsed(shown), wanted)) {
            fault(composed ? "the field in composed form lacks the wanted text"
                           : "the field in decomposed form lacks the wanted text",
                  text);
        }
    }
    return 0;
}
