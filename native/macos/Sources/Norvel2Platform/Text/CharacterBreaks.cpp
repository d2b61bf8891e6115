#include "Norvel2Platform/Text/CharacterBreaks.h"

#include <unicode/locid.h>

#include <memory>

namespace norvel2 {

icu::BreakIterator* characterBreaks(const icu::UnicodeString& text) {
    // It still points at the last caller's text after that caller is done, which is harmless:
    // every use sets its text first.
    thread_local std::unique_ptr<icu::BreakIterator> breaks;
    if (!breaks) {
        UErrorCode status = U_ZERO_ERROR;
        breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) breaks.reset();
        if (!breaks) return nullptr;
    }
    breaks->setText(text);
    return breaks.get();
}

}  // namespace norvel2
