#include "Norvel2System/Targets/ContextReader.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Pasteboard/Pasteboard.h"
#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/CursorContextRanges.h"

namespace norvel2 {
namespace {

constexpr double treeElementTimeoutSeconds = 0.05;
constexpr double windowTimeoutSeconds = 0.1;
constexpr std::size_t treeElementLimit = 200;
constexpr std::size_t treeChildLimit = 20;
constexpr int treeChildDepthLimit = 2;  // children are read only down to this depth

bool reached(const Clock& clock, uint64_t deadline) { return clock.uptimeNanoseconds() >= deadline; }

std::optional<int64_t> integerValue(const AXResult& result) {
    if (!result.ok()) return std::nullopt;
    if (const auto* integer = std::get_if<int64_t>(&result.value)) return *integer;
    if (const auto* real = std::get_if<double>(&result.value)) {
        // Only a count that fits is a count; anything else is not a number we can use.
        if (!std::isfinite(*real) || *real < -9.2e18 || *real > 9.2e18) return std::nullopt;
        return static_cast<int64_t>(*real);
    }
    return std::nullopt;
}

const std::vector<AXElement>* elementList(const AXResult& result) {
    return result.ok() ? std::get_if<std::vector<AXElement>>(&result.value) : nullptr;
}

bool isMissingSubrole(AXError error) { return error == AXError::noValue || error == AXError::attributeUnsupported; }

}  // namespace

bool secureField(Accessibility& accessibility, const AXElement& element) {
    const AXResult subrole = accessibility.copyAttributeValue(element, ax::subrole);
    if (!subrole.ok()) return !isMissingSubrole(subrole.error);
    const std::string* text = subrole.text();
    return text && *text == ax::secureTextField;
}

bool ContextReader::beforeDeadline() const { return !reached(*platform.clock, deadline); }

FastContext ContextReader::read(ContextParts parts) const {
    Accessibility& accessibility = *platform.accessibility;

    // The clipboard is the one read that is not the target application's, so it has no deadline.
    std::optional<std::string> clipboard;
    if (parts.contains(ContextPart::clipboard)) clipboard = contextClipboardText(*platform.pasteboard);

    FastContext result;
    result.status = FastContextStatus::empty;
    if (parts.contains(ContextPart::selectedText) && beforeDeadline()) {
        const AXResult selected = accessibility.copyAttributeValue(field, ax::selectedText);
        if (const std::string* text = selected.text(); text && !text->empty()) {
            result.status = FastContextStatus::available;
            result.selectedText = boundedContextText(*text, contextTextMaximumUnits);
        }
    }

    if (clipboard && !clipboard->empty()) {
        if (!result.selectedText || *result.selectedText != *clipboard) {
            result.clipboardText = *clipboard;
            result.status = FastContextStatus::available;
        }
    }

    if (parts.contains(ContextPart::application) && beforeDeadline()) readApplication(result);

    if (parts.contains(ContextPart::inputField) && beforeDeadline()) {
        const AXResult value = accessibility.copyAttributeValue(field, ax::value);
        if (const std::string* text = value.text(); text && !text->empty()) {
            result.inputFieldText = boundedContextText(*text, contextTextMaximumUnits);
            result.status = FastContextStatus::available;
        }
    }

    if (parts.contains(ContextPart::cursorPosition) && beforeDeadline()) readCursor(result);

    if (parts.contains(ContextPart::axTreeNames) && beforeDeadline() && !secureField(accessibility, field)) {
        if (auto names = contextTreeNames(platform, application, app.processIdentifier, deadline)) {
            result.axTreeNames = std::move(*names);
            result.status = FastContextStatus::available;
        }
    }
    return result;
}

void ContextReader::readApplication(FastContext& result) const {
    const std::string name = app.localizedName      ? *app.localizedName
                             : app.bundleIdentifier ? *app.bundleIdentifier
                                                    : std::string("Anwendung");
    result.applicationName = boundedContextText(name, contextApplicationNameMaximumUnits);
    result.status = FastContextStatus::available;

    Accessibility& accessibility = *platform.accessibility;
    const AXResult window = accessibility.copyAttributeValue(application, ax::focusedWindow);
    const AXElement* windowElement = window.element();
    if (!windowElement) return;
    accessibility.setMessagingTimeout(*windowElement, windowTimeoutSeconds);
    if (!beforeDeadline()) return;
    const AXResult title = accessibility.copyAttributeValue(*windowElement, ax::title);
    if (const std::string* text = title.text()) result.windowTitle = boundedContextText(*text, contextTextMaximumUnits);
}

void ContextReader::readCursor(FastContext& result) const {
    Accessibility& accessibility = *platform.accessibility;
    const AXResult selection = accessibility.copyAttributeValue(field, ax::selectedTextRange);
    if (!selection.ok()) return;
    const std::optional<int64_t> count = integerValue(accessibility.copyAttributeValue(field, ax::numberOfCharacters));
    if (!count) return;
    const AXRange* range = selection.range();
    if (!range) return;
    const auto ranges = CursorContextRanges::make({range->location, range->length}, *count);
    if (!ranges) return;

    if (ranges->before.length == 0) {
        result.beforeCursor = "";
        result.status = FastContextStatus::available;
    } else if (auto before = text(ranges->before.location, ranges->before.length)) {
        result.beforeCursor = std::move(*before);
        result.status = FastContextStatus::available;
    }
    if (ranges->after) {
        if (auto after = text(ranges->after->location, ranges->after->length)) {
            result.afterCursor = std::move(*after);
            result.status = FastContextStatus::available;
        }
    }
}

std::optional<std::string> ContextReader::text(int64_t location, int64_t length) const {
    if (!beforeDeadline()) return std::nullopt;
    const AXResult value =
        platform.accessibility->copyParameterizedAttributeValue(field, ax::stringForRange, AXRange{location, length});
    const std::string* text = value.text();
    if (!text) return std::nullopt;
    return boundedContextText(*text, contextTextMaximumUnits);
}

std::optional<std::string> contextTreeNames(const TargetPlatform& platform, const AXElement& application, pid_t pid,
                                            uint64_t deadline) {
    const Clock& clock = *platform.clock;
    Accessibility& accessibility = *platform.accessibility;
    if (reached(clock, deadline)) return std::nullopt;
    const AXResult window = accessibility.copyAttributeValue(application, ax::focusedWindow);
    const AXElement* windowElement = window.element();
    if (!windowElement) return std::nullopt;

    std::vector<std::pair<AXElement, int>> queue{{*windowElement, 0}};
    std::set<std::string> names;
    for (std::size_t index = 0; index < queue.size() && index < treeElementLimit; ++index) {
        if (reached(clock, deadline)) break;
        // Copied: appending children may move the queue's storage.
        const AXElement element = queue[index].first;
        const int depth = queue[index].second;
        accessibility.setMessagingTimeout(element, treeElementTimeoutSeconds);

        pid_t owner = 0;
        if (accessibility.pid(element, owner) != AXError::success || owner != pid) continue;
        if (reached(clock, deadline)) continue;
        // A password field and everything inside it stay unread.
        if (secureField(accessibility, element)) continue;

        for (const char* attribute : {ax::title, ax::description}) {
            if (reached(clock, deadline)) break;
            const AXResult value = accessibility.copyAttributeValue(element, attribute);
            if (const std::string* text = value.text()) {
                if (auto name = contextTreeName(*text)) names.insert(std::move(*name));
            }
        }

        if (depth > treeChildDepthLimit || reached(clock, deadline)) continue;
        AXResult children = accessibility.copyAttributeValue(element, ax::visibleChildren);
        if (!elementList(children)) {
            if (reached(clock, deadline)) continue;
            children = accessibility.copyAttributeValue(element, ax::children);
        }
        if (const std::vector<AXElement>* list = elementList(children)) {
            const std::size_t take = std::min(list->size(), treeChildLimit);
            for (std::size_t i = 0; i < take; ++i) queue.emplace_back((*list)[i], depth + 1);
        }
    }
    return joinedContextTreeNames(std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace norvel2

namespace norvel2 {

std::optional<std::string> contextClipboardText(Pasteboard& pasteboard) {
    // Decided on one snapshot of the items: a concealed item anywhere (a password manager's
    // entry, or our own paste's dictated text, which is provided lazily and must not be asked
    // for by us) keeps the whole clipboard out of the context.
    const std::vector<std::shared_ptr<PasteboardItem>> items = pasteboard.pasteboardItems();
    const auto hasType = [](const PasteboardItem& item, std::string_view type) {
        const std::vector<std::string> types = item.types();
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    for (const auto& item : items) {
        if (item && hasType(*item, PasteboardType::concealed)) return std::nullopt;
    }
    for (const auto& item : items) {
        if (!item || !hasType(*item, PasteboardType::string)) continue;
        std::optional<std::string> text = item->string(PasteboardType::string);
        if (!text) return std::nullopt;
        return boundedContextText(*text, contextTextMaximumUnits);
    }
    return std::nullopt;
}

}  // namespace norvel2
