#pragma once

// The name tagger of the simulated desktop: word tokens by ICU's word boundaries; a token
// is a name when the test has taught it one, "other" otherwise. Each token can cost time on
// the desktop's clock, so budgets can be tested without waiting.

#include <chrono>
#include <map>
#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/NameTagging/NameTagger.h"

namespace norvel2 {

class SimulatedNameTagger final : public NameTagger, public SimulatedDesktop::Component {
public:
    explicit SimulatedNameTagger(SimulatedDesktop& desktop) : desktop_(desktop) {}

    void teach(std::string token, NameTag tag);
    // Time each enumerated token takes.
    void setTokenLatency(std::chrono::nanoseconds latency);
    int taggerCount() const;

    void enumerateNameTags(std::string_view text,
                           const std::function<bool(std::string_view token, NameTag tag)>& visit) const override;

private:
    SimulatedDesktop& desktop_;
    std::map<std::string, NameTag, std::less<>> names_;
    std::chrono::nanoseconds latency_{0};
    mutable int taggers_ = 0;
};

}  // namespace norvel2
