#include "Norvel2Helper/TypedSystemHost.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Contract/MessageLoop.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/FrameOutput.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/Process/ProcessInfo.h"
#include "Norvel2System/Keys/HelperStateReport.h"

namespace norvel2 {

namespace {

constexpr auto maximumFrameBytes = static_cast<int64_t>(ContractValidation::maximumFrameBytes);

// Control+Option+Space records, toggling, until the main process sends its own shortcuts.
std::vector<HotkeyShortcut> initialShortcuts() {
    HotkeyShortcut record;
    record.action = ShortcutAction::record;
    record.keyCode = 49;
    record.modifiers = 6;
    record.trigger = contract::Trigger::key;
    return {record};
}

}  // namespace

std::shared_ptr<TypedSystemHost> TypedSystemHost::make(Options options) {
    auto contextReaders = std::move(options.contextReaders);
    auto volume = std::move(options.volume);
    auto browsers = std::move(options.browsers);
    auto host = std::shared_ptr<TypedSystemHost>(new TypedSystemHost(std::move(options)));

    // Every callback the host hands out holds it weakly.
    std::weak_ptr<TypedSystemHost> weak = host;
    auto closing = [weak] {
        auto self = weak.lock();
        return !self || self->closing_;
    };
    host->commonRequests_ = std::make_unique<CommonRequests>(
        host->clock_,
        [weak](const ClockAnchor& anchor) {
            auto self = weak.lock();
            if (!self) return;
            if (self->tap_) self->tap_->applyClock(anchor);
            self->capture().applyClock(anchor);
        },
        weak);
    contextReaders.registry = host->registry_;
    contextReaders.permissions = host->ports_.platform.permissions;
    contextReaders.applications = host->ports_.platform.applications;
    host->context_ = ContextRequests::make(std::move(contextReaders), {.sink = weak,
                                                                       .mainLoop = &host->mainLoop_,
                                                                       .background = &host->backgroundQueue_,
                                                                       .clock = host->clock_,
                                                                       .closing = closing});
    host->volume_ = VolumeRequests::make(std::move(volume), weak, host->clock_);
    host->browsers_ = BrowserAccessRequests::make(
        std::move(browsers),
        {.sink = weak, .mainLoop = &host->mainLoop_, .background = &host->backgroundQueue_, .closing = closing});
    host->exitPath_->setGiveBack([weak] {
        auto self = weak.lock();
        if (self && self->paste_) self->paste_->close();
    });
    // On the thread that begins the end; the paste service exists before any other thread.
    host->exitPath_->setSeal([weak] {
        auto self = weak.lock();
        if (self && self->paste_) self->paste_->seal();
    });
    // Last: an end closes and drains only a writer whose owner is whole.
    host->exitPath_->setOutput(host->writer_.get());
    return host;
}

TypedSystemHost::TypedSystemHost(Options options)
    : owner_(options.owner),
      permittedTargetPID_(options.permittedTargetPID),
      mainLoop_(options.mainLoop ? *options.mainLoop : RunLoop::main()),
      exitPath_(std::move(options.exitPath)),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      writer_(makeFrameWriter(options.output, "TYPED_FRAME_WRITE_FAILED", exitPath_, clock_,
                              std::move(options.instanceID))),
      backgroundQueue_(options.backgroundQueue ? *options.backgroundQueue : GlobalQueue::shared()),
      processIsAlive_(std::move(options.processIsAlive)),
      ports_(std::move(options.ports)),
      processes_(ports_.platform.applications ? MicrophoneSituation::systemProcesses(ports_.platform.applications)
                                              : MicrophoneSituation::Processes{}) {
    if (options.targets.applications) {
        registry_ = std::make_shared<TargetRegistry>(std::move(options.targets), owner_, permittedTargetPID_);
    }
}

TypedSystemHost::~TypedSystemHost() {
    if (heartbeat_) heartbeat_->cancel();
}

// Output ---------------------------------------------------------------------------------

void TypedSystemHost::send(MessageType type, Schema payload, const std::optional<std::string>& requestID) {
    writer_->send(type, std::move(payload), requestID);
}

void TypedSystemHost::fail(SystemErrorKind error, const std::optional<std::string>& requestID) {
    writer_->send(MessageType::error, errorRecord(systemWireError(error)), requestID);
}

PermissionsClass TypedSystemHost::permissionStates() const {
    return norvel2::permissionStates(ports_.platform.permissions.get());
}

Schema TypedSystemHost::permissions() const {
    const PermissionsClass states = permissionStates();
    Schema payload;
    payload.accessibility = states.accessibility;
    payload.microphone = std::string(rawValue(states.microphone));
    payload.screenCapture = ScreenCapture::enumeration(states.screenCapture);
    return payload;
}

// Start ----------------------------------------------------------------------------------

void TypedSystemHost::start(int input) {
    // What an end needs is made before "hello": the reader (an end of input is always seen) and
    // the owner watch. What fails after "hello" is noted and the helper runs on without it.
    reader_.startThread();
    // The paste service exists before the reader thread can reserve with it.
    paste_ = ports_.makePasteService(weak_from_this(), registry_);
    heartbeat_ = watchOwner(mainLoop_, owner_, processIsAlive_, weak_from_this(), &TypedSystemHost::beat,
                            &TypedSystemHost::ownerGone);
    // Frames read before "hello" carry no instance id of this helper's, and what the reader
    // posts runs on this thread after the start.
    reader_.async([self = shared_from_this(), input] { self->readFrames(input); });

    const PermissionsClass states = permissionStates();
    Schema hello;
    hello.platform = contract::Platform::darwin;
    hello.microphone = std::string(rawValue(states.microphone));
    hello.paste = states.accessibility == PermissionState::granted;
    hello.hotkey = false;
    hello.screenCapture = ScreenCapture::bool_(states.screenCapture == PermissionState::granted);
    send(MessageType::hello, std::move(hello), std::nullopt);
    startHotkeyTap();
    try {
        heartbeat_->start();
    } catch (...) {
        reportCaughtError("start", std::current_exception());
    }
}

void TypedSystemHost::startHotkeyTap() {
    std::weak_ptr<TypedSystemHost> weak = weak_from_this();
    // On the tap's own thread: the exit path has the main thread give the clipboard back.
    auto failure = [weak](std::string_view text) {
        if (auto self = weak.lock()) self->exitPath_->exit(ExitStatus::hotkeyTapFailed, text);
    };
    std::shared_ptr<HostHotkeyTap> tap;
    try {
        if (ports_.makeHotkeyTap) tap = ports_.makeHotkeyTap(weak_from_this(), failure);
    } catch (...) {
        tap = nullptr;
    }
    if (!tap) {
        writeDiagnosticLine("HOTKEY_QUEUE_UNAVAILABLE");
        return;
    }
    try {
        tap->update(initialShortcuts(), contract::Mode::toggle);
        capture();
        std::weak_ptr<HostCapture> weakCapture = capture_;
        tap->setRecordReleased([weakCapture](uint64_t pressedAtMainNS, uint64_t atMainNS) {
            if (auto engine = weakCapture.lock()) engine->released(pressedAtMainNS, atMainNS);
        });
        tap->start();
    } catch (...) {
        // No thread or memory to run the tap with (or the capture engine it stops): as a tap
        // that could not be made; the capture engine is made on first use instead.
        reportCaughtError("start", std::current_exception());
        try {
            tap->close();
        } catch (...) {
            reportCaughtError("start", std::current_exception());
        }
        writeDiagnosticLine("HOTKEY_QUEUE_UNAVAILABLE");
        return;
    }
    tap_ = std::move(tap);
}

HostCapture& TypedSystemHost::capture() {
    if (!capture_) capture_ = ports_.makeCapture(weak_from_this());
    return *capture_;
}

// State report ---------------------------------------------------------------------------

void TypedSystemHost::beat() {
    send(MessageType::helperState, helperStateRecord(ports_.platform, tap_ && tap_->enabled()), std::nullopt);
    Schema heartbeat;
    heartbeat.timestamp = std::to_string(clock_->uptimeNanoseconds());
    send(MessageType::heartbeat, std::move(heartbeat), std::nullopt);
    reportMicrophone();
}

void TypedSystemHost::reportMicrophone() {
    auto report = [this](const std::vector<std::string>& users) {
        microphoneUsers_ = users;
        Schema situation;
        situation.heldBy = users;
        situation.silent = false;
        situation.disconnected = false;
        send(MessageType::micSituation, std::move(situation), std::nullopt);
    };
    std::vector<std::string> users;
    try {
        if (const auto& audio = ports_.platform.audio) users = MicrophoneSituation::read(owner_, *audio, processes_);
    } catch (...) {
        if (!microphoneUsers_ || !microphoneUsers_->empty()) report({});
        if (!microphoneUnavailable_) {
            microphoneUnavailable_ = true;
            writeDiagnosticLine("MIC_SITUATION_UNAVAILABLE");
        }
        return;
    }
    microphoneUnavailable_ = false;
    if (!microphoneUsers_ || *microphoneUsers_ != users) report(users);
}

// Input ----------------------------------------------------------------------------------

void TypedSystemHost::readFrames(int input) {
    bool readFailed = false;
    try {
        FrameReader reader(input, maximumFrameBytes);
        drainingMessageLoop([&] { return reader.read(); }, [] { writeDiagnosticLine("INVALID_TYPED_FRAME"); },
                            [&](ContractMessage message) {
                                readerStep(message);
                                return LoopStep::next;
                            });
    } catch (const std::bad_alloc&) {
        // No memory to read or decode a frame with is no broken input, and no orderly end: the
        // helper can no longer hear its main process, and ends as on any failure of its own.
        reportCaughtError("input", std::current_exception());
        exitPath_->exit(ExitStatus::internalFailure);
        return;
    } catch (...) {
        readFailed = true;
    }
    if (readFailed) writeDiagnosticLine("INVALID_TYPED_FRAME");
    try {
        postToMain([](TypedSystemHost& host) {
            host.shutdown();
            host.exitPath_->exit(ExitStatus::orderly);
        });
    } catch (...) {
        // No memory to post with: the end still comes, and has the main thread give back.
        exitPath_->exit(ExitStatus::orderly);
    }
}

void TypedSystemHost::readerStep(const ContractMessage& message) {
    if (message.helperInstanceID != instance()) return;
    const auto& payload = message.payload;
    try {
        if (message.messageType == MessageType::pasteText && payload.pasteID && payload.sessionID) {
            if (!paste_->reserve(*payload.pasteID, *payload.sessionID)) {
                fail(SystemErrorKind::pasteBusy, message.requestID);
                return;
            }
        }
        if (message.messageType == MessageType::cancelPaste && payload.pasteID) paste_->markCancelled(*payload.pasteID);
    } catch (...) {
        // The paste service could not take the request on; the main thread still sees it.
        writeDiagnosticLine("TYPED_REQUEST_FAILED");
    }
    postToMain([message](TypedSystemHost& host) { host.handle(message); });
}

void TypedSystemHost::postToMain(std::function<void(TypedSystemHost&)> work) {
    mainLoop_.async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// Shutdown -------------------------------------------------------------------------------

void TypedSystemHost::ownerGone() {
    shutdown();
    exitPath_->exit(ExitStatus::orderly);
}

void TypedSystemHost::shutdown() noexcept {
    auto step = [](auto&& run) {
        try {
            run();
        } catch (...) {
            // No thread or memory for this one (closing the capture can need a thread): the
            // rest still run, and the end follows.
            reportCaughtError("shutdown", std::current_exception());
        }
    };
    step([&] { context_->cancelNamesAndScreenshots(); });
    closing_ = true;
    step([&] { context_->cancelScreenReads(); });
    step([&] {
        if (heartbeat_) heartbeat_->cancel();
    });
    step([&] {
        if (paste_) paste_->close();
    });
    // The user's items are back and no paste starts any more: an end that begins from here on
    // (the tap failing while it closes, a signal) need not wait for the main thread.
    exitPath_->markGivenBack();
    // An engine never made has nothing to close.
    step([&] {
        if (capture_) capture_->close();
    });
    step([&] {
        if (tap_) tap_->close();
    });
}

}  // namespace norvel2
