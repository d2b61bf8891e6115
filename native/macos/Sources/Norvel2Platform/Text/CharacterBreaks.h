#pragma once

// User-perceived characters (grapheme clusters) of a text, as ICU finds them. Making a break
// iterator costs more than walking a short text, so each thread keeps one.

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace norvel2 {

// The calling thread's character break iterator, set to `text`; none when ICU cannot make one.
// It refers to `text`, so it serves until `text` changes or goes, or this thread's next call.
icu::BreakIterator* characterBreaks(const icu::UnicodeString& text);

}  // namespace norvel2
