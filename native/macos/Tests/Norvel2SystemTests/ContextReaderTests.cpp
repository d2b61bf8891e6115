/*
 * Tests ContextReader, which gathers context about a focused field from a simulated desktop's
 * accessibility tree, pasteboard and running applications. Each read launches an application, sets
 * 0.1 s messaging timeouts, builds a reader with a deadline on the platform clock and encodes the
 * result as JSON: status "empty" when no key is set, else "available" with the keys found. Cases
 * cover selection versus clipboard deduplication and the 8192-unit cut, concealed and lazily
 * provided pasteboard items, cursor windows, application name fallbacks, field text, the tree-name
 * walk with its limits and secure fields, and steps skipped after the deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Norvel2System/Targets/ContextReader.h"
#include "Norvel2System/Targets/ContextText.h"
#include "TargetTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Cycles a..z for exactly count characters (28 gives "a".."z" then "ab"), so expected windows can
// be cut from the same text with substr.
std::string letters(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

class ContextReaderTest : public ::testing::Test {
protected:
    TargetTestDesktop desk;
    TargetPlatform platform = desk.platform();

    // The deadline is taken from the platform clock at call time, so time spent by earlier reads
    // in a test does not shorten this read's default 400 ms.
    json read(const TargetTestDesktop::App& app, ContextParts parts, std::chrono::nanoseconds budget = 400ms) {
        auto running = desk.applications->runningApplication(app.pid);
        EXPECT_TRUE(running.has_value());
        AXElement application = desk.accessibility->applicationElement(app.pid);
        desk.accessibility->setMessagingTimeout(application, 0.1);
        desk.accessibility->setMessagingTimeout(app.field, 0.1);
        const ContextReader reader{platform, *running, application, app.field, deadlineAfter(*platform.clock, budget)};
        return encodeJSON(reader.read(parts));
    }
};

// With no parts asked, nothing is read, even though a clipboard text exists.
TEST_F(ContextReaderTest, NothingAskedIsEmpty) {
    auto app = desk.launch("Notizen", "Hallo");
    desk.copy("Zwischenablage");
    EXPECT_EQ(read(app, {}), (json{{"status", "empty"}}));
}

struct SelectionClipboardCase {
    const char* name;
    std::string selection;  // selected text in the field ("" for none)
    std::optional<std::string> clipboard;
    ContextParts parts;
    json expected;
};

// A clipboard text equal to the selection is left out, compared after both are cut to 8192 units:
// 9000 and 9001 letters are equal once cut. Empty texts count as absent.
TEST_F(ContextReaderTest, SelectionAndClipboard) {
    const std::string longText = letters(9000);
    const std::vector<SelectionClipboardCase> cases = {
        {"same text",
         "Termin",
         "Termin",
         {ContextPart::selectedText, ContextPart::clipboard},
         {{"status", "available"}, {"selectedText", "Termin"}}},
        {"one character differs",
         "Termin",
         "Termine",
         {ContextPart::selectedText, ContextPart::clipboard},
         {{"status", "available"}, {"selectedText", "Termin"}, {"clipboardText", "Termine"}}},
        {"equal after the cut",
         longText,
         longText + "x",
         {ContextPart::selectedText, ContextPart::clipboard},
         {{"status", "available"}, {"selectedText", longText.substr(0, 8192)}}},
        {"clipboard only",
         "Termin",
         "Notiz",
         {ContextPart::clipboard},
         {{"status", "available"}, {"clipboardText", "Notiz"}}},
        {"empty clipboard", "", "", {ContextPart::clipboard}, {{"status", "empty"}}},
        {"no clipboard", "", std::nullopt, {ContextPart::clipboard, ContextPart::selectedText}, {{"status", "empty"}}},
        {"selection not asked",
         "Termin",
         "Termin",
         {ContextPart::clipboard},
         {{"status", "available"}, {"clipboardText", "Termin"}}},
        {"empty selection",
         "",
         "Termin",
         {ContextPart::selectedText, ContextPart::clipboard},
         {{"status", "available"}, {"clipboardText", "Termin"}}},
    };
    // "Vorher " is 7 units long, so the range starting at 7 covers exactly the case's selection;
    // its length is in UTF-16 units, the unit accessibility ranges use.
    for (const auto& c : cases) {
        auto app = desk.launch("Notizen", "Vorher " + c.selection + " nachher");
        desk.accessibility->setAttribute(app.field, ax::selectedTextRange,
                                         AXRange{7, static_cast<int64_t>(utf16Length(c.selection))});
        desk.pasteboard->clearContents();
        // The "no clipboard" case leaves the board cleared with no string at all.
        if (c.clipboard) desk.pasteboard->setString(*c.clipboard, PasteboardType::string);
        EXPECT_EQ(read(app, c.parts), c.expected) << c.name;
    }
}

// The concealed type on the same item keeps its string out of the context.
TEST_F(ContextReaderTest, ConcealedClipboardItemsStayOut) {
    auto app = desk.launch();
    desk.pasteboard->clearContents();
    auto item = desk.pasteboard->makeItem();
    item->setString("geheim", PasteboardType::string);
    item->setData({}, PasteboardType::concealed);
    desk.pasteboard->writeObjects({item});
    EXPECT_EQ(read(app, {ContextPart::clipboard}), (json{{"status", "empty"}}));
}

// Our own clipboard paste: a lazily provided text item beside an empty concealed marker. Reading
// it for the context would hand the dictated text out as the user's clipboard and would look
// like the target's read to the paste.
TEST_F(ContextReaderTest, OurLazilyProvidedPasteItemIsNeitherReadNorReported) {
    // Counts provider calls; any call would mean the reader asked for the lazily provided text.
    struct CountingProvider : PasteboardItemDataProvider {
        std::atomic<int> reads{0};
        void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
            ++reads;
            item.setString("diktierter Text", type);
        }
    };
    auto provider = std::make_shared<CountingProvider>();
    auto app = desk.launch();
    desk.pasteboard->clearContents();
    auto text = desk.pasteboard->makeItem();
    text->setDataProvider(provider, {PasteboardType::string});
    auto marker = desk.pasteboard->makeItem();
    marker->setData({}, PasteboardType::concealed);
    // The marker sits on a separate item, yet the lazy text item is still neither read nor
    // reported.
    desk.pasteboard->writeObjects({text, marker});

    // The selection is asked as well but the field selects nothing, so the result is empty.
    EXPECT_EQ(read(app, {ContextPart::clipboard, ContextPart::selectedText}), (json{{"status", "empty"}}));
    EXPECT_EQ(provider->reads.load(), 0);
}

// before and after give offset and length of the expected window in the field text; an absent
// after means no "afterCursor" key.
struct CursorCase {
    const char* name;
    std::size_t textUnits;
    AXRange selection;
    std::optional<std::pair<int64_t, int64_t>> before;  // offset and length into the text
    std::optional<std::pair<int64_t, int64_t>> after;
};

// Windows are up to 8192 units: for selection {20000, 5}, before starts at 20000 - 8192 = 11808,
// and after starts at the selection's end 20005. "beforeCursor" is present even when empty, while
// "afterCursor" is dropped when nothing follows.
TEST_F(ContextReaderTest, CursorWindowsReadTheFieldsText) {
    const std::vector<CursorCase> cases = {
        {"cursor at start", 10, {0, 0}, std::pair{0, 0}, std::pair{0, 10}},
        {"cursor at end", 10, {10, 0}, std::pair{0, 10}, std::nullopt},
        {"selection in a long text", 50000, {20000, 5}, std::pair{11808, 8192}, std::pair{20005, 8192}},
        {"empty field", 0, {0, 0}, std::pair{0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = letters(c.textUnits);
        auto app = desk.launch("Notizen", text);
        desk.accessibility->setAttribute(app.field, ax::selectedTextRange, c.selection);
        json result = read(app, {ContextPart::cursorPosition});
        EXPECT_EQ(result["status"], "available") << c.name;
        ASSERT_TRUE(result.contains("beforeCursor")) << c.name;
        EXPECT_EQ(result["beforeCursor"], text.substr(c.before->first, c.before->second)) << c.name;
        EXPECT_EQ(result.contains("afterCursor"), c.after.has_value()) << c.name;
        if (c.after) {
            EXPECT_EQ(result["afterCursor"], text.substr(c.after->first, c.after->second)) << c.name;
        }
    }
}

// A selection starting at 8 when the field reports 5 characters is inconsistent, so no cursor keys
// are produced.
TEST_F(ContextReaderTest, InconsistentOrUnreadableCursorGivesNoCursorKeys) {
    auto app = desk.launch("Notizen", "0123456789");
    // A selection past the character count the field reports.
    desk.accessibility->setAttribute(app.field, ax::numberOfCharacters, int64_t{5});
    desk.accessibility->setAttribute(app.field, ax::selectedTextRange, AXRange{8, 0});
    EXPECT_EQ(read(app, {ContextPart::cursorPosition}), (json{{"status", "empty"}}));

    auto other = desk.launch("Notizen", "0123456789");
    // A selected range that is not a range value also gives no cursor keys.
    desk.accessibility->setAttribute(other.field, ax::selectedTextRange, AXOtherValue{"point"});
    EXPECT_EQ(read(other, {ContextPart::cursorPosition}), (json{{"status", "empty"}}));

    auto failing = desk.launch("Notizen", "0123456789");
    desk.accessibility->setAttribute(failing.field, ax::selectedTextRange, AXRange{0, 0});
    desk.accessibility->injectFault(failing.field, ax::stringForRange, {AXError::cannotComplete});
    EXPECT_EQ(read(failing, {ContextPart::cursorPosition}), (json{{"status", "available"}, {"beforeCursor", ""}}))
        << "an empty window before the cursor needs no read; the failed read after it leaves its key out";
}

// The name falls back from the application's name to its bundle identifier, then to "Anwendung",
// and is cut to 256 units; an empty window title is still reported.
TEST_F(ContextReaderTest, ApplicationNameAndWindowTitle) {
    auto named = desk.launch("Notizen", "", std::string("com.example.notes"), "");
    EXPECT_EQ(read(named, {ContextPart::application}),
              (json{{"status", "available"}, {"applicationName", "Notizen"}, {"windowTitle", ""}}));

    auto bundleOnly = desk.launch("", "", std::string("com.example.mail"), "Posteingang");
    EXPECT_EQ(read(bundleOnly, {ContextPart::application}),
              (json{{"status", "available"}, {"applicationName", "com.example.mail"}, {"windowTitle", "Posteingang"}}));

    auto nameless = desk.launch("", "", std::nullopt, "Fenster");
    EXPECT_EQ(read(nameless, {ContextPart::application})["applicationName"], "Anwendung");

    auto longName = desk.launch(letters(300), "", std::nullopt, "T");
    EXPECT_EQ(read(longName, {ContextPart::application})["applicationName"], letters(256));
}

// The field text is cut to 8192 units; an empty field gives no key and status "empty".
TEST_F(ContextReaderTest, InputFieldText) {
    auto app = desk.launch("Notizen", letters(9000));
    EXPECT_EQ(read(app, {ContextPart::inputField}), (json{{"status", "available"}, {"inputFieldText", letters(8192)}}));
    auto empty = desk.launch("Notizen", "");
    EXPECT_EQ(read(empty, {ContextPart::inputField}), (json{{"status", "empty"}}));
}

// Names come from titles and descriptions, trimmed, deduplicated, sorted and joined with newlines.
// Single characters, the numeric description and the non-string description drop out. The window
// title is included, and the group nesting reaches "Tiefe drei" but not the label one level
// deeper.
TEST_F(ContextReaderTest, TreeNames) {
    auto app = desk.launch("Notizen", "", std::string("com.example.notes"), "  Entwurf  ");
    auto& ax = *desk.accessibility;
    ax.addElement(app.window, "AXButton", {{ax::title, std::string("Senden")}, {ax::description, std::string("42")}});
    ax.addElement(app.window, "AXButton", {{ax::title, std::string("Senden")}});
    ax.addElement(app.window, "AXStaticText",
                  {{ax::title, std::string("X")}, {ax::description, std::string("\nAn:\t")}});
    ax.addElement(app.window, "AXStaticText", {{ax::title, std::string("Ärger")}, {ax::description, int64_t{7}}});
    auto group = ax.addElement(app.window, "AXGroup", {{ax::title, std::string("Betreff")}});
    auto nested = ax.addElement(group, "AXGroup", {{ax::description, std::string("Anna Berg")}});
    auto deeper = ax.addElement(nested, "AXGroup", {{ax::title, std::string("Tiefe drei")}});
    ax.addElement(deeper, "AXStaticText", {{ax::title, std::string("Tiefe vier")}});
    // A password field and what lies inside it stay unread.
    auto password = ax.addTextField(app.window, "", std::string(ax::secureTextField));
    ax.setAttribute(password, ax::title, std::string("Kennwort"));
    ax.addElement(password, "AXStaticText", {{ax::title, std::string("Hinweis")}});
    // An element of another process inside the window contributes nothing either.
    auto foreignApp = desk.launch("Fremd", "", std::string("com.example.other"), "Fremdes Fenster");
    auto foreign = ax.addElement(foreignApp.window, "AXGroup", {{ax::title, std::string("Fremder Name")}});
    ax.addElement(foreign, "AXStaticText", {{ax::title, std::string("Fremdes Kind")}});
    auto host = ax.addElement(app.window, "AXGroup", {{ax::title, std::string("Rahmen")}});
    ax.setAttribute(host, ax::children, std::vector<AXElement>{foreign});
    desk.applications->bringToFront(app.pid);
    ax.focus(app.field);

    EXPECT_EQ(read(app, {ContextPart::axTreeNames}),
              (json{{"status", "available"},
                    {"axTreeNames", "An:\nAnna Berg\nBetreff\nEntwurf\nRahmen\nSenden\nTiefe drei\n\xC3\x84rger"}}));
}

// When visibleChildren is set, only those are walked, so the hidden group is left out; the
// window's title "W" is too short to count.
TEST_F(ContextReaderTest, TreeNamesPreferVisibleChildrenAndStopAtTheElementLimit) {
    auto app = desk.launch("Notizen", "", std::string("com.example.notes"), "W");
    auto& ax = *desk.accessibility;
    auto shown = ax.addElement(app.window, "AXGroup", {{ax::title, std::string("Sichtbar")}});
    ax.addElement(app.window, "AXGroup", {{ax::title, std::string("Verdeckt")}});
    ax.setAttribute(app.window, ax::visibleChildren, std::vector<AXElement>{shown});
    EXPECT_EQ(read(app, {ContextPart::axTreeNames})["axTreeNames"], "Sichtbar");

    // 30 groups of 30 labels: 20 children each are queued, and the walk stops after 200 elements.
    auto wide = desk.launch("Breit", "", std::string("com.example.wide"), "W");
    // Labels are numbered 1000 + g*100 + l, so a name tells its group and position.
    for (int g = 0; g < 30; ++g) {
        auto groupElement = ax.addElement(wide.window, "AXGroup", {{ax::title, "G" + std::to_string(100 + g)}});
        for (int l = 0; l < 30; ++l) {
            ax.addElement(groupElement, "AXStaticText", {{ax::title, "L" + std::to_string(1000 + g * 100 + l)}});
        }
    }
    ax.focus(wide.field);
    std::string names = read(wide, {ContextPart::axTreeNames})["axTreeNames"];
    // Names are newline-joined, so there is one more name than there are newlines.
    const auto count = std::count(names.begin(), names.end(), '\n') + 1;
    // Queue: the window, its first 20 children (the field and groups 100..118), then 20 labels
    // of each group; entries 21..199 are 179 labels (L1000..L1818). "W" is too short a name.
    EXPECT_EQ(count, 19 + 179);
    EXPECT_NE(names.find("L1000"), std::string::npos);
    EXPECT_NE(names.find("L1818"), std::string::npos);
    EXPECT_EQ(names.find("L1819"), std::string::npos);
    EXPECT_EQ(names.find("L1020"), std::string::npos);
    EXPECT_NE(names.find("G118"), std::string::npos);
    EXPECT_EQ(names.find("G119"), std::string::npos);
}

// A focused field with the secure subrole suppresses all tree names.
TEST_F(ContextReaderTest, SecureFocusedFieldGivesNoTreeNames) {
    auto app = desk.launch("Notizen", "", std::string("com.example.notes"), "Anmeldung");
    auto password = desk.accessibility->addTextField(app.window, "", std::string(ax::secureTextField));
    desk.accessibility->focus(password);
    app.field = password;
    EXPECT_EQ(read(app, {ContextPart::axTreeNames}), (json{{"status", "empty"}}));

    // A subrole that cannot be read counts as a password field too.
    auto unsure = desk.launch("Notizen", "", std::string("com.example.notes"), "Anmeldung");
    // A failed subrole read is treated the same way as a secure field.
    desk.accessibility->injectFault(unsure.field, ax::subrole, {AXError::cannotComplete});
    EXPECT_EQ(read(unsure, {ContextPart::axTreeNames}), (json{{"status", "empty"}}));
}

// Everything completed before the deadline is kept in the result, and the clipboard is read
// regardless of the time already spent.
TEST_F(ContextReaderTest, DeadlinePassingMidReadSkipsTheRemainingSteps) {
    auto app = desk.launch("Notizen", "Hallo Welt", std::string("com.example.notes"), "Entwurf");
    auto& ax = *desk.accessibility;
    ax.setAttribute(app.field, ax::selectedTextRange, AXRange{6, 4});
    desk.copy("Zwischenablage");
    const SimulatedAccessibility::Fault slow{AXError::success, 90ms};
    // 90 ms each: selection, window, title, field value; the fourth ends at 360 ms, the range read
    // at 450 ms, past the 400 ms deadline, so the text windows and the tree are not read.
    ax.injectFault(app.field, ax::selectedText, slow);
    ax.injectFault(desk.accessibility->applicationElement(app.pid), ax::focusedWindow, slow);
    ax.injectFault(app.window, ax::title, slow);
    ax.injectFault(app.field, ax::value, slow);
    ax.injectFault(app.field, ax::selectedTextRange, slow);
    const uint64_t start = desk.clock().uptimeNanoseconds();
    json all = read(app, {ContextPart::selectedText, ContextPart::clipboard, ContextPart::application,
                          ContextPart::inputField, ContextPart::cursorPosition, ContextPart::axTreeNames});
    EXPECT_EQ(all, (json{{"status", "available"},
                         {"selectedText", "Welt"},
                         {"clipboardText", "Zwischenablage"},
                         {"applicationName", "Notizen"},
                         {"windowTitle", "Entwurf"},
                         {"inputFieldText", "Hallo Welt"}}));
    // Exactly five 90 ms reads took time; the skipped steps added nothing.
    EXPECT_EQ(desk.clock().uptimeNanoseconds() - start, 450'000'000u);
}

// With a zero budget every accessibility step is skipped, but the clipboard, which takes no
// messaging, is still reported.
TEST_F(ContextReaderTest, PassedDeadlineStillReadsTheClipboard) {
    auto app = desk.launch("Notizen", "Hallo");
    desk.copy("Zwischenablage");
    EXPECT_EQ(read(app, {ContextPart::clipboard, ContextPart::selectedText, ContextPart::application}, 0ns),
              (json{{"status", "available"}, {"clipboardText", "Zwischenablage"}}));
}

}  // namespace
}  // namespace norvel2
