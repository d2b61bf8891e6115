// Cost of the simulated desktop's main paths, so tests and the helper programs that run on it
// know what a key, an attribute read or a pasteboard read costs.
#include <benchmark/benchmark.h>

#include <memory>

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"

namespace {

using namespace norvel2;

struct Desk {
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make();
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedPasteboard> pasteboard = desktop->component<SimulatedPasteboard>();
    pid_t pid = applications->launch("Editor");
    AXElement field = accessibility->addTextField(accessibility->addWindow(pid));
    Desk() { accessibility->focus(field); }
};

constexpr uint64_t keyMask = eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp);

// A key press and release through one tap that runs on the injecting thread; the key types into
// the focused field (cleared now and then so the field stays short).
void BM_KeyThroughTapOnTheInjectingThread(benchmark::State& state) {
    Desk desk;
    desk.desktop->clearLog();
    auto tap =
        desk.keyboard->createSessionTap(keyMask, [](EventType, const KeyboardEvent&) { return TapVerdict::pass; });
    tap->setEnabled(true);
    int64_t n = 0;
    for (auto _ : state) {
        desk.keyboard->typeKey(VirtualKey::ansiA);
        if (++n % 1000 == 0) {
            desk.accessibility->setAttribute(desk.field, ax::value, std::string());
            desk.desktop->clearLog();
        }
    }
}
BENCHMARK(BM_KeyThroughTapOnTheInjectingThread);

// The same with the tap on a serial queue: each event waits for the tap thread's answer.
void BM_KeyThroughTapOnItsOwnThread(benchmark::State& state) {
    Desk desk;
    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    auto tap =
        desk.keyboard->createSessionTap(keyMask, [](EventType, const KeyboardEvent&) { return TapVerdict::pass; });
    tap->schedule(queue);
    tap->setEnabled(true);
    int64_t n = 0;
    for (auto _ : state) {
        desk.keyboard->typeKey(VirtualKey::ansiA);
        if (++n % 1000 == 0) {
            desk.accessibility->setAttribute(desk.field, ax::value, std::string());
            desk.desktop->clearLog();
        }
    }
    tap->invalidate();
    queue->stop();
}
BENCHMARK(BM_KeyThroughTapOnItsOwnThread);

void BM_FocusedElementAndValueRead(benchmark::State& state) {
    Desk desk;
    desk.accessibility->setAttribute(desk.field, ax::value, std::string(200, 'x'));
    for (auto _ : state) {
        auto focused = desk.accessibility->copyAttributeValue(desk.accessibility->applicationElement(desk.pid),
                                                              ax::focusedUIElement);
        benchmark::DoNotOptimize(desk.accessibility->copyAttributeValue(*focused.element(), ax::value));
    }
}
BENCHMARK(BM_FocusedElementAndValueRead);

class TextProvider final : public PasteboardItemDataProvider {
public:
    void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
        item.setString("dictated text", type);
    }
};

void BM_LazyPasteboardRead(benchmark::State& state) {
    Desk desk;
    auto item = desk.pasteboard->makeItem();
    item->setDataProvider(std::make_shared<TextProvider>(), {PasteboardType::string});
    desk.pasteboard->clearContents();
    desk.pasteboard->writeObjects({item});
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(desk.pasteboard->readStringAsApplication(desk.pid));
        if (++n % 1000 == 0) desk.desktop->clearLog();
    }
}
BENCHMARK(BM_LazyPasteboardRead);

}  // namespace

BENCHMARK_MAIN();
