/*
 * Builds and posts synthetic keyboard events for a paste. typeText splits the text into
 * user-perceived characters and sends each as a key-down/key-up pair with key code 0 carrying that
 * character's UTF-16 units. Between characters it runs the loop once and rechecks cancellation,
 * blocking and the front app. key sends one keystroke with modifier flags, and pasteKeyCode
 * searches the keyboard layouts for the key that yields "v" with Command. All events leave through
 * post, which aims them at the registry's event pid when one is set.
 */
#include "Norvel2System/Paste/PasteKeystrokes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <vector>

#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Text/CharacterBreaks.h"
#include "Norvel2Platform/Text/UTF16.h"

namespace norvel2 {

namespace {
// The text's user-perceived characters, each as its UTF-16 units.
std::vector<std::u16string> characters(const std::string& text) {
    const icu::UnicodeString source = toUTF16(text);
    icu::BreakIterator* breaks = characterBreaks(source);
    std::vector<std::u16string> out;
    // Without a break iterator, the text is split by code point instead, so a base letter and its
    // combining mark go out as separate events.
    if (!breaks) {
        for (int32_t i = 0; i < source.length(); i = source.moveIndex32(i, 1)) {
            const int32_t next = source.moveIndex32(i, 1);
            // moveIndex32 steps over a surrogate pair, so U+1F600 yields one 2-unit entry rather
            // than two halves.
            out.emplace_back(reinterpret_cast<const char16_t*>(source.getBuffer() + i), next - i);
        }
        return out;
    }
    int32_t begin = breaks->first();
    // Each boundary pair [begin, end) is one grapheme cluster: "e" followed by U+0301 gives a
    // single 2-unit entry.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; begin = end, end = breaks->next()) {
        out.emplace_back(reinterpret_cast<const char16_t*>(source.getBuffer() + begin), end - begin);
    }
    return out;
}
}  // namespace

PasteKeystrokes::PasteKeystrokes(std::shared_ptr<TargetRegistry> registry, PasteLoop loop)
    : registry_(std::move(registry)), loop_(std::move(loop)) {}

bool PasteKeystrokes::typeText(const std::string& text, PasteOperation& operation, const CapturedTarget& target) {
    Keyboard& keyboard = this->keyboard();
    Applications& applications = *registry_->platform().applications;
    auto source = keyboard.createEventSource(EventSourceState::hidSystem);
    // Without an event source nothing is typed and the caller sees false.
    if (!source) return false;
    for (const std::u16string& character : characters(text)) {
        loop_.runOnce();  // events queued meanwhile are handled between characters
        // Checked after runOnce, because the requests it just handled may have cancelled or
        // blocked the paste.
        if (operation.cancellation.isCancelled() || registry_->blocked(target)) return false;
        const auto front = applications.frontmostApplication();
        if (!front || front->processIdentifier != target.identity.pid) return false;
        // Key code 0 only carries the event; the unicode string set below supplies the character.
        auto down = keyboard.createKeyboardEvent(*source, 0, true);
        auto up = keyboard.createKeyboardEvent(*source, 0, false);
        if (!down || !up) return false;
        down->unicode = character;
        up->unicode = character;
        post(*down);
        post(*up);
        // Set after the first posted pair, so a stop partway still counts as injected.
        operation.injected = true;
    }
    return true;
}

void PasteKeystrokes::post(const KeyboardEvent& event) {
    // With an event pid set, events go only to that process; otherwise they are posted globally.
    if (const auto pid = registry_->eventTargetPID()) {
        keyboard().postToPid(*pid, event);
    } else {
        keyboard().post(event);
    }
}

bool PasteKeystrokes::key(uint16_t code, uint64_t flags) {
    Keyboard& keyboard = this->keyboard();
    auto source = keyboard.createEventSource(EventSourceState::hidSystem);
    if (!source) return false;
    auto down = keyboard.createKeyboardEvent(*source, code, true);
    auto up = keyboard.createKeyboardEvent(*source, code, false);
    if (!down || !up) return false;
    down->flags = flags;
    up->flags = flags;
    post(*down);
    post(*up);
    return true;
}

uint16_t PasteKeystrokes::pasteKeyCode() const {
    const Keyboard& keyboard = this->keyboard();
    // translateKey takes the Carbon modifier mask shifted right by 8 and kept to one byte, here
    // with Command held.
    const uint32_t commandHeld = (CarbonModifier::command >> 8) & 0xFF;
    // The current layout is tried first, then the current ASCII-capable one when the first has no
    // match or no data.
    for (const InputSource source : {InputSource::currentKeyboardLayout, InputSource::currentASCIICapable}) {
        const auto layout = keyboard.layoutData(source);
        if (!layout) continue;
        const uint32_t keyboardType = keyboard.keyboardType();
        // The first of the key codes 0–127 whose translation is exactly "v" with status 0 wins.
        for (uint16_t code = 0; code < 128; ++code) {
            uint32_t deadKeyState = 0;
            const KeyTranslation t = keyboard.translateKey(*layout, code, KeyAction::down, commandHeld, keyboardType,
                                                           keyTranslateNoDeadKeysMask, deadKeyState, 8);
            if (t.status == 0 && t.text == u"v") return code;
        }
    }
    // No layout gave "v", so the ANSI "v" key is used.
    return VirtualKey::ansiV;
}

}  // namespace norvel2
