/*
 * Tests browser support against a simulated desktop: listing supported browsers with their
 * scripting status, switching a browser's scripting preference, running page scripts to read page
 * text, and finding the page address in the accessibility tree. BrowserScene builds a desktop on a
 * manual clock. It keeps references to the simulated components so each case can set them up, and
 * it wires the same components into a BrowserPlatform, which is what the code under test receives.
 * Its runTool sends the preference tool to the simulated preferences, so tests can count tool runs
 * and read the stored value afterwards. Most tests are tables of cases, each on a fresh scene,
 * that change one condition and check the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Browsers/SimulatedBrowsers.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Preferences/SimulatedPreferences.h"
#include "Norvel2Platform/Process/ChildProcess.h"
#include "Norvel2System/Browser/BrowserAccess.h"
#include "Norvel2System/Browser/BrowserContent.h"
#include "Norvel2System/Browser/BrowserContext.h"
#include "Norvel2System/Targets/TargetRegistry.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using Permission = SimulatedAutomation::Permission;

constexpr const char* chrome = "com.google.Chrome";
constexpr const char* safari = "com.apple.Safari";
// The preference key that the tests set, remove and check after each switch.
constexpr const char* allowScripts = "AllowJavaScriptAppleEvents";

struct BrowserScene {
    // Members are initialised in declaration order: the clock before the desktop made on it, and
    // the desktop before every component reference taken from it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    test::LatenciesPassAtOnce latencies{*desktop, clock};
    SimulatedApplications& applications = desktop->componentRef<SimulatedApplications>();
    SimulatedAccessibility& accessibility = desktop->componentRef<SimulatedAccessibility>();
    SimulatedAutomation& automation = desktop->componentRef<SimulatedAutomation>();
    SimulatedPreferences& preferences = desktop->componentRef<SimulatedPreferences>();
    SimulatedBrowsers& browsers = desktop->componentRef<SimulatedBrowsers>();
    // What the code under test gets; the constructor fills it from the same desktop.
    BrowserPlatform platform;

    BrowserScene() {
        platform.applications = desktop->component<SimulatedApplications>();
        platform.accessibility = desktop->component<SimulatedAccessibility>();
        platform.keyboard = desktop->component<SimulatedKeyboard>();
        platform.automation = desktop->component<SimulatedAutomation>();
        platform.preferences = desktop->component<SimulatedPreferences>();
        platform.clock = desktop->clock();
        // Page scripts run on a serial queue driven by the desktop's clock.
        platform.scriptQueue = std::make_shared<SerialQueue>("Norvel2.browser-scripts", desktop->clock());
        // Every tool run must be the defaults tool; its arguments go to the simulated preferences,
        // which record the run and return what it reports as the exit status.
        platform.runTool = [this](const std::string& tool, const std::vector<std::string>& arguments) {
            EXPECT_EQ(tool, "/usr/bin/defaults");
            return preferences.runTool(arguments);
        };
    }

    // A target captured in the browser's page field with every browser read allowed.
    CapturedTarget targetOf(const SimulatedBrowsers::Browser& browser) {
        // The element is the page field and both browser reads are allowed, so a case only has to
        // take away what it tests.
        CapturedTarget target;
        target.sessionID = "s1";
        target.app = *applications.runningApplication(browser.pid);
        // The identity is read from the running application; a later relaunch of that pid leaves
        // it stale.
        target.identity = *TargetIdentity::running(applications, browser.pid);
        target.element = browser.pageField;
        target.browserContentAllowed = true;
        target.browserURLAllowed = true;
        return target;
    }
};

TEST(BrowserAccessTest, InstalledBrowsersInNameOrderWithTheirStatus) {
    BrowserScene scene;
    // Nothing installed gives an empty list.
    EXPECT_TRUE(BrowserAccess::installed(scene.platform).empty());
    scene.applications.install(safari, "/Applications/Safari.app");
    scene.applications.install(chrome, "/Applications/Google Chrome.app");
    scene.applications.install("company.thebrowser.Browser", "/Applications/Arc.app");
    scene.applications.install("org.mozilla.firefox", "/Applications/Firefox.app");  // not supported
    scene.preferences.setBool(chrome, allowScripts, true);
    // Rows come back in name order, Arc, Google Chrome, Safari, with Firefox left out. Chrome
    // counts as allowed from the preference alone, and Safari, which is not running, is unknown.
    const auto rows = encodeJSON(BrowserAccess::installed(scene.platform));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("name"), "Arc");
    EXPECT_EQ(rows[0].at("status"), "notAllowed");
    EXPECT_EQ(rows[0].at("configuration"), "automatic");
    EXPECT_EQ(rows[1].at("browserId"), chrome);
    EXPECT_EQ(rows[1].at("status"), "allowed");
    EXPECT_EQ(rows[2].at("name"), "Safari");
    EXPECT_EQ(rows[2].at("status"), "unknown");  // not running
    EXPECT_EQ(rows[2].at("configuration"), "manual");
}

// A browser added to the table without an id the reply can carry would fail every listing.
TEST(BrowserAccessTest, EveryBrowserOfTheTableListsUnderItsOwnId) {
    BrowserScene scene;
    // Installs every browser of the table, so each must come back with an id that round-trips
    // through supports and displayName.
    for (const auto& browser : BrowserAccess::browsers)
        scene.applications.install(browser.bundleID, std::string("/Applications/") + browser.name + ".app");
    const auto rows = BrowserAccess::installed(scene.platform);
    ASSERT_EQ(rows.size(), BrowserAccess::browsers.size());
    for (const auto& row : rows) {
        const auto id = std::string(rawValue(row.browserID));
        EXPECT_TRUE(BrowserAccess::supports(id)) << id;
        EXPECT_EQ(BrowserAccess::displayName(id), row.name) << id;
    }
}

TEST(BrowserAccessTest, SafariStatusFromItsProbe) {
    // No answer at all is unknown; the table maps each probe answer to a status, and an answer not
    // listed, including an empty one, is unknown.
    EXPECT_EQ(rawValue(BrowserContent::safariProbeStatus(std::nullopt)), "unknown");
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"OK:2", "allowed"},           {"OK:3", "unknown"},
        {"NO_DOCUMENT", "noOpenPage"}, {"ERROR:8", "browserSettingMissing"},
        {"ERROR:-1743", "notAllowed"}, {"ERROR:-10004", "notAllowed"},
        {"ERROR:-1712", "unknown"},    {"", "unknown"}};
    for (const auto& [answer, status] : answers)
        EXPECT_EQ(rawValue(BrowserContent::safariProbeStatus(answer)), status) << answer;

    BrowserScene scene;
    scene.browsers.open(safari, "Safari", SimulatedBrowsers::Page{"https://example.org", "Text"});
    // The live status follows the probe. Undecided Automation gives unknown, granted Automation
    // without the preference gives browserSettingMissing, and both together give allowed. With no
    // page open the status is noOpenPage.
    EXPECT_EQ(rawValue(BrowserContent::safariStatus(scene.platform)), "unknown");  // Automation undecided
    scene.automation.setPermission(safari, Permission::granted);
    EXPECT_EQ(rawValue(BrowserContent::safariStatus(scene.platform)), "browserSettingMissing");
    scene.preferences.setBool(safari, allowScripts, true);
    EXPECT_EQ(rawValue(BrowserContent::safariStatus(scene.platform)), "allowed");
    scene.browsers.setPage(safari, std::nullopt);
    EXPECT_EQ(rawValue(BrowserContent::safariStatus(scene.platform)), "noOpenPage");
}

TEST(BrowserAccessTest, SwitchingAccess) {
    struct Case {
        const char* name;
        std::function<void(BrowserScene&)> setUp;
        bool enabled;
        std::string browser;
        bool expected;
        std::size_t toolRuns;
        std::optional<bool> preferenceAfter;
    };
    const auto installChrome = [](BrowserScene& s) { s.browsers.open(chrome, "Google Chrome", std::nullopt); };
    // Ids outside the supported set and a browser not installed fail without a tool run, and
    // switching off what is already off succeeds with none. Switching on writes once and asks
    // Automation; a refusal costs a second run that puts the preference back as it was, missing or
    // false. Switching off removes the key. A tool exit of 1 or a hang fails the switch, whatever
    // the preference became. Safari is never switched off.
    const std::vector<Case> cases = {
        {"unknown id", installChrome, true, "org.mozilla.firefox", false, 0, std::nullopt},
        {"another platform's id", installChrome, true, "chrome.exe", false, 0, std::nullopt},
        {"look-alike id", installChrome, true, "com.google.chrome", false, 0, std::nullopt},
        {"not installed", [](BrowserScene&) {}, true, "com.brave.Browser", false, 0, std::nullopt},
        {"already off", installChrome, false, chrome, true, 0, std::nullopt},
        {"on, Automation granted",
         [&](BrowserScene& s) {
             installChrome(s);
             s.automation.setPromptAnswer(chrome, true);
         },
         true, chrome, true, 1, true},
        {"on while already on still writes and asks",
         [&](BrowserScene& s) {
             installChrome(s);
             s.preferences.setBool(chrome, allowScripts, true);
             s.automation.setPermission(chrome, Permission::granted);
         },
         true, chrome, true, 1, true},
        {"on, Automation refused: the preference goes back to missing",
         [&](BrowserScene& s) {
             installChrome(s);
             s.automation.setPromptAnswer(chrome, false);
         },
         true, chrome, false, 2, std::nullopt},
        {"on, Automation refused: an explicit false stays false",
         [&](BrowserScene& s) {
             installChrome(s);
             s.preferences.setBool(chrome, allowScripts, false);
             s.automation.setPromptAnswer(chrome, false);
         },
         true, chrome, false, 2, false},
        {"off",
         [&](BrowserScene& s) {
             installChrome(s);
             s.preferences.setBool(chrome, allowScripts, true);
         },
         false, chrome, true, 1, std::nullopt},
        {"tool exits with 1 although the preference changed",
         [&](BrowserScene& s) {
             installChrome(s);
             s.automation.setPromptAnswer(chrome, true);
             s.preferences.forceToolStatus(std::optional<int>(1));
         },
         true, chrome, false, 1, true},
        {"tool hangs",
         [&](BrowserScene& s) {
             installChrome(s);
             s.preferences.forceToolStatus(std::optional<int>());
         },
         true, chrome, false, 1, std::nullopt},
        {"Safari is never switched off", [](BrowserScene& s) { s.browsers.open(safari, "Safari", std::nullopt); },
         false, safari, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserScene scene;
        c.setUp(scene);
        // An id outside the contract's set never gets as far as the switch.
        const auto id = fromRawValue<BrowserID>(c.browser);
        // The && keeps set from being called when the id does not parse; the preference checked
        // afterwards is always Chrome's.
        EXPECT_EQ(id && BrowserAccess::set(scene.platform, c.enabled, *id), c.expected);
        EXPECT_EQ(scene.preferences.toolRuns().size(), c.toolRuns);
        EXPECT_EQ(scene.preferences.boolValue(chrome, allowScripts), c.preferenceAfter);
    }
}

TEST(BrowserAccessTest, SafariOnAsksOnlyWhileItRuns) {
    BrowserScene scene;
    scene.applications.install(safari, "/Applications/Safari.app");
    // Installed but not running: the switch fails without a prompt. Once Safari runs, the prompt
    // appears once and the switch succeeds.
    EXPECT_FALSE(BrowserAccess::set(scene.platform, true, BrowserID::comAppleSafari));
    EXPECT_EQ(scene.automation.promptsShown(safari), 0);
    scene.browsers.open(safari, "Safari", std::nullopt);
    scene.automation.setPromptAnswer(safari, true);
    EXPECT_TRUE(BrowserAccess::set(scene.platform, true, BrowserID::comAppleSafari));
    EXPECT_EQ(scene.automation.promptsShown(safari), 1);
}

// A tool runner on real child processes, as the real preference tool would be run: terminated
// after `limit`, killed a second later.
BrowserPlatform::ToolRunner childProcessToolRunner(std::chrono::nanoseconds limit) {
    return [limit](const std::string& tool, const std::vector<std::string>& arguments) -> std::optional<int> {
        // The tool and its arguments are passed as a list; a timeout and a failure to start both
        // become nullopt, the same answer as a hanging tool.
        ChildProcessOptions options;
        options.executable = tool;
        options.arguments = arguments;
        options.outputLimit = 4096;  // the tool's output is not read
        try {
            const auto outcome = runChildProcess(options, limit);
            if (outcome.timedOut) return std::nullopt;
            return outcome.exitStatus;
        } catch (const ChildProcessError&) {
            return std::nullopt;
        }
    };
}

// The real preference tool is a child process: stand-ins show how its end is read.
TEST(BrowserAccessConcurrencyTest, ChildProcessToolRunner) {
    const test::TemporaryFolder folder("browser-tool");
    // Writes a shell script with a shebang line and makes it executable by its owner alone.
    const auto script = [&](const std::string& name, const std::string& body) {
        const auto path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // Long enough for a shell to start on a loaded machine; the hanging tool is what waits it out.
    const auto runner = childProcessToolRunner(2s);
    EXPECT_EQ(runner(script("ok", "exit 0"), {"write", chrome, allowScripts, "-bool", "true"}), 0);
    EXPECT_EQ(runner(script("fails", "exit 1"), {}), 1);
    // With exec, sleep replaces the shell, so the process the runner started is the one that
    // sleeps past the two-second limit.
    EXPECT_EQ(runner(script("hangs", "exec sleep 30"), {}), std::nullopt);
    // A missing executable cannot start; the runner's catch turns that into nullopt.
    EXPECT_EQ(runner((folder / "missing").string(), {}), std::nullopt);
    // Arguments reach the tool as they are, never through a shell.
    const auto echo = script("echo", "[ \"$2\" = '$(touch pwned); x\"' ] && exit 7; exit 3");
    // The script exits 7 only if its second argument is the literal text, unexpanded; a shell
    // reading it would have run the touch and created pwned in the working directory.
    EXPECT_EQ(runner(echo, {"write", "$(touch pwned); x\""}), 7);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(BrowserContentTest, PageScriptEscapingRoundTripsThroughTheBrowser) {
    BrowserScene scene;
    scene.browsers.open(chrome, "Google Chrome", SimulatedBrowsers::Page{"https://example.org", "Text"});
    scene.preferences.setBool(chrome, allowScripts, true);
    scene.automation.setPermission(chrome, Permission::granted);
    // Scripts with quotes, backslashes and line breaks must reach the browser and come back byte
    // for byte, so each layer of escaping is undone exactly once.
    for (const std::string& script : {std::string("say(\"hi\")"), std::string(R"(a\b\\c\"d)"),
                                      std::string("line one\nline \"two\"\r\n\\end\\"), std::string("\"\\\"")}) {
        EXPECT_EQ(BrowserContent::execute(scene.platform, chrome, script), script);
        EXPECT_EQ(scene.browsers.receivedScripts(chrome).back(), script);
    }
    // The length is pinned and the simulator's copy must match, so a change to the page script has
    // to be made in both places.
    EXPECT_EQ(BrowserContent::mainTextPageScript.size(), 328u);
    EXPECT_EQ(BrowserContent::mainTextPageScript, SimulatedBrowsers::mainTextScript());
    // Nothing but a supported browser's id is ever put into a script.
    EXPECT_EQ(BrowserContent::pageScriptSource("com.evil\" to do shell script \"x", "1"), std::nullopt);
    EXPECT_EQ(BrowserContent::pageScriptSource("org.mozilla.firefox", "1"), std::nullopt);
}

TEST(BrowserContentTest, PageTextOnlyWhenEverythingAllows) {
    struct Case {
        const char* name;
        std::function<void(BrowserScene&, CapturedTarget&)> change;
        std::vector<BrowserID> consent;
        std::optional<std::string> expected;
        std::size_t scripts;
    };
    const std::vector<BrowserID> consent = {BrowserID::comGoogleChrome};
    // Each case starts from a scene where everything allows and takes one thing away; scripts
    // counts what reached the browser, so a refusal before scripting shows 0. Empty page text
    // still costs one script but gives no text.
    const std::vector<Case> cases = {
        {"everything allows", [](BrowserScene&, CapturedTarget&) {}, consent, "Seitentext", 1},
        {"not in the consent list",
         [](BrowserScene&, CapturedTarget&) {},
         {BrowserID::comAppleSafari},
         std::nullopt,
         0},
        {"not allowed for the session", [](BrowserScene&, CapturedTarget& t) { t.browserContentAllowed = false; },
         consent, std::nullopt, 0},
        {"preference missing: no script runs",
         [](BrowserScene& s, CapturedTarget&) { s.preferences.removeKey(chrome, allowScripts); }, consent, std::nullopt,
         0},
        {"Automation not granted",
         [](BrowserScene& s, CapturedTarget&) { s.automation.setPermission(chrome, Permission::denied); }, consent,
         std::nullopt, 0},
        {"not in front",
         [](BrowserScene& s, CapturedTarget&) { s.applications.launch("Editor", std::string("com.example.editor")); },
         consent, std::nullopt, 0},
        {"secure field focused",
         [](BrowserScene& s, CapturedTarget& t) {
             const auto window = s.accessibility.addWindow(t.identity.pid, "Login");
             // A secure text field in a new window of the browser gets focus.
             s.accessibility.focus(s.accessibility.addTextField(window, "", std::string(ax::secureTextField)));
         },
         consent, std::nullopt, 0},
        {"pid reused", [](BrowserScene& s, CapturedTarget& t) { s.applications.relaunch(t.identity.pid); }, consent,
         std::nullopt, 0},
        {"empty page text",
         [](BrowserScene& s, CapturedTarget&) {
             s.browsers.setPage(chrome, SimulatedBrowsers::Page{"https://example.org", ""});
         },
         consent, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserScene scene;
        const auto browser =
            scene.browsers.open(chrome, "Google Chrome", SimulatedBrowsers::Page{"https://example.org", "Seitentext"});
        scene.preferences.setBool(chrome, allowScripts, true);
        scene.automation.setPermission(chrome, Permission::granted);
        auto target = scene.targetOf(browser);
        c.change(scene, target);
        EXPECT_EQ(BrowserContent::read(scene.platform, target, c.consent), c.expected);
        EXPECT_EQ(scene.browsers.receivedScripts(chrome).size(), c.scripts);
    }
}

TEST(BrowserContentTest, SafariAndFirefox) {
    BrowserScene scene;
    const auto browser =
        scene.browsers.open(safari, "Safari", SimulatedBrowsers::Page{"https://example.org", std::string(9000, 'x')});
    scene.preferences.setBool(safari, allowScripts, true);
    scene.automation.setPermission(safari, Permission::granted);
    const auto text = BrowserContent::read(scene.platform, scene.targetOf(browser), {BrowserID::comAppleSafari});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 8192u);  // bounded

    BrowserScene other;
    const auto firefox =
        other.browsers.open("org.mozilla.firefox", "Firefox", SimulatedBrowsers::Page{"https://a.b", "T"});
    other.automation.setPermission("org.mozilla.firefox", Permission::granted);
    // The contract's one Firefox id is another platform's.
    EXPECT_EQ(BrowserContent::read(other.platform, other.targetOf(firefox), {BrowserID::firefoxExe}), std::nullopt);
}

TEST(BrowserContextTest, ValidURL) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  https://example.org/a?b=c  \n", "https://example.org/a?b=c"},
        {"HTTP://Example.org", "HTTP://Example.org"},
        {"http://user@host:8080/x", "http://user@host:8080/x"},
        {"ftp://example.org", std::nullopt},
        {"about:blank", std::nullopt},
        {"file:///Users/me/a.html", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://exa mple.org", std::nullopt},
        {"", std::nullopt},
        {"https://example.org/" + std::string(8172, 'a'), "https://example.org/" + std::string(8172, 'a')},
        {"https://example.org/" + std::string(8173, 'a'), std::nullopt},
        // White space of any kind around the address; bytes that are not text are no address.
        {"\u00A0https://example.org/\u2028", "https://example.org/"},
        {" \t\u3000http://a.b?q\n\u0085", "http://a.b?q"},
        {"https://ex\xFF"
         "ample.org/",
         std::nullopt},
        {"http://\xC3\xA9\xC3", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(BrowserContext::validURL(text), expected) << text.substr(0, 40);
}

TEST(BrowserContextTest, FindsThePageAddressInTheWindowTree) {
    struct Case {
        const char* name;
        std::function<void(BrowserScene&, const SimulatedBrowsers::Browser&, CapturedTarget&)> change;
        std::optional<std::string> expected;
    };
    using B = SimulatedBrowsers::Browser;
    // The web area's URL is read first. When it is not an http or https address, only an address
    // field inside the toolbar with the URL subrole is read. A wrong subrole or a field outside
    // the toolbar gives nothing. So does a disallowed URL read, a secure captured element,
    // withdrawn Accessibility permission, secure input, or a target that is not a browser.
    const std::vector<Case> cases = {
        {"web area", [](BrowserScene&, const B&, CapturedTarget&) {}, "https://example.org/page"},
        {"a local file in the web area: the address field in the toolbar",
         [](BrowserScene& s, const B& b, CapturedTarget&) {
             s.accessibility.setAttribute(b.webArea, ax::url, AXURL{"file:///tmp/a.html"});
             s.accessibility.setAttribute(b.addressField, ax::value, std::string("https://toolbar.example/x"));
         },
         "https://toolbar.example/x"},
        {"an address field without the URL subrole is not read",
         [](BrowserScene& s, const B& b, CapturedTarget&) {
             s.accessibility.setAttribute(b.webArea, ax::url, AXURL{"file:///tmp/a.html"});
             s.accessibility.setAttribute(b.addressField, ax::subrole, std::string("AXSearchField"));
         },
         std::nullopt},
        {"a text field outside any toolbar is never read",
         [](BrowserScene& s, const B& b, CapturedTarget&) {
             s.accessibility.setAttribute(b.webArea, ax::url, AXURL{"about:blank"});
             s.accessibility.setAttribute(b.addressField, ax::subrole, std::string("AXSearchField"));
             s.accessibility.addTextField(b.window, "https://outside.example", std::string("AXURLTextField"));
         },
         std::nullopt},
        {"not allowed", [](BrowserScene&, const B&, CapturedTarget& t) { t.browserURLAllowed = false; }, std::nullopt},
        {"captured element secure",
         [](BrowserScene& s, const B& b, CapturedTarget&) {
             s.accessibility.setAttribute(b.pageField, ax::subrole, std::string(ax::secureTextField));
         },
         std::nullopt},
        {"untrusted",
         [](BrowserScene& s, const B&, CapturedTarget&) {
             s.desktop->componentRef<SimulatedPermissions>().setAccessibilityTrusted(false);
         },
         std::nullopt},
        {"secure input",
         [](BrowserScene& s, const B&, CapturedTarget&) {
             s.desktop->componentRef<SimulatedKeyboard>().setSecureInput(1);
         },
         std::nullopt},
        {"not a browser",
         [](BrowserScene&, const B&, CapturedTarget& t) { t.app.bundleIdentifier = "com.example.editor"; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserScene scene;
        const auto browser = scene.browsers.open("org.mozilla.firefox", "Firefox",
                                                 SimulatedBrowsers::Page{"https://example.org/page", "Text"});
        auto target = scene.targetOf(browser);
        c.change(scene, browser, target);
        EXPECT_EQ(BrowserContext::read(scene.platform, target), c.expected);
    }
}

TEST(BrowserContextTest, TheDeadlineEndsTheSearch) {
    BrowserScene scene;
    const auto browser =
        scene.browsers.open(chrome, "Google Chrome", SimulatedBrowsers::Page{"https://example.org/page", "Text"});
    auto target = scene.targetOf(browser);
    scene.accessibility.setApplicationLatency(browser.pid, 40ms);  // every call costs 40 ms of the 0.7 s budget
    // At 40 ms a call, only 17 calls fit in 0.7 s, and the search ends with no address instead of
    // running past the deadline.
    EXPECT_EQ(BrowserContext::read(scene.platform, target), std::nullopt);
}

}  // namespace
}  // namespace norvel2
