#pragma once

// The operating system's name tagger: splits a text into word tokens (punctuation and white
// space come through as tokens too) and tags personal, organisation and place names. Its
// language is its own guess. One call is one tagger over one text.

#include <functional>
#include <string_view>

namespace norvel2 {

enum class NameTag { none, other, personalName, organizationName, placeName };

class NameTagger {
public:
    virtual ~NameTagger() = default;

    // Calls `visit` for each token of `text` in order (token text as a view into `text`);
    // enumeration ends when `visit` returns false. Safe to call from any thread.
    virtual void enumerateNameTags(std::string_view text,
                                   const std::function<bool(std::string_view token, NameTag tag)>& visit) const = 0;
};

}  // namespace norvel2
