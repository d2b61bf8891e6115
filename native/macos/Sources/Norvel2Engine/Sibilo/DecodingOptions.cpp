/*
 * Fills recognition options from the defaults; language detection is switched on exactly when
 * WhisperText::language yields no normalised language.
 */
#include "Norvel2Engine/Sibilo/DecodingOptions.h"

#include "Norvel2Engine/Sibilo/WhisperText.h"

namespace norvel2 {

DecodingOptions DecodingOptions::recognition(const std::optional<std::string>& language, int sampleLength) {
    DecodingOptions options;
    options.language = WhisperText::language(language);
    options.detectLanguage = !options.language.has_value();
    options.sampleLength = sampleLength;
    return options;
}

}  // namespace norvel2
