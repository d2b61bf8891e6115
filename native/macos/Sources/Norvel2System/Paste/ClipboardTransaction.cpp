#include "Norvel2System/Paste/ClipboardTransaction.h"

#include <chrono>

namespace norvel2 {

using namespace std::chrono_literals;

namespace {
constexpr auto kFallbackTick = 100ms;
// A restore that the pasteboard refused is tried again this often while the
// pasteboard still holds our write.
constexpr auto kRetryRefusedRestore = 1s;

constexpr uint64_t nanosecondsOf(std::chrono::nanoseconds duration) { return static_cast<uint64_t>(duration.count()); }

}  // namespace

void TextProvider::provideData(Pasteboard&, PasteboardItem& item, const std::string& type) {
    item.setString(text_, type);
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        state_.materialized = true;
        if (state_.armed && !state_.readAt) {
            state_.readAt = loop_.now();
            handler = std::move(state_.onRead);
            state_.onRead = nullptr;
        }
    }
    if (!handler) return;
    if (loop_.loop.isCurrent()) {
        handler();
    } else {
        loop_.loop.async(std::move(handler));
    }
}

TextProvider::State TextProvider::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    State copy;
    copy.armed = state_.armed;
    copy.materialized = state_.materialized;
    copy.readAt = state_.readAt;
    return copy;
}

void TextProvider::arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    state_.armed = true;
}

void TextProvider::setOnRead(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_.onRead = std::move(handler);
}

ClipboardTransaction::ClipboardTransaction(std::shared_ptr<Pasteboard> board, PasteLoop loop)
    : board_(std::move(board)), loop_(loop) {}

ClipboardTransaction::~ClipboardTransaction() {
    restoreTimer_.reset();
    fallbackTimer_.reset();
    retryTimer_.reset();
}

bool ClipboardTransaction::owned() const { return revision_ && *revision_ == board_->changeCount(); }

bool ClipboardTransaction::read() const { return provider_ && provider_->state().readAt.has_value(); }

template <typename Write>
auto ClipboardTransaction::ownWrite(Write write) {
    const bool undisturbed = baseline_ && *baseline_ == board_->changeCount();
    struct Settle {
        ClipboardTransaction& self;
        bool undisturbed;
        ~Settle() {
            if (undisturbed) self.baseline_ = self.board_->changeCount();
        }
    } settle{*this, undisturbed};
    return write();
}

void ClipboardTransaction::observe() { baseline_ = board_->changeCount(); }

ClipboardTransaction::Items ClipboardTransaction::takeBackup() {
    Items copies;
    for (const auto& item : board_->pasteboardItems()) {
        auto copy = board_->makeItem();
        for (const auto& type : item->types()) {
            auto data = item->data(type);
            if (!data || !copy->setData(*data, type)) throw ClipboardError(kClipboardBackupFailed);
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

std::shared_ptr<PasteboardItem> ClipboardTransaction::makeTextItem(const std::shared_ptr<TextProvider>& provider) {
    auto item = board_->makeItem();
    if (!item->setDataProvider(provider, {PasteboardType::string}) || !item->setString("", PasteboardType::concealed))
        return nullptr;
    return item;
}

void ClipboardTransaction::stopTimers() {
    fallbackTimer_.reset();
    restoreTimer_.reset();
}

void ClipboardTransaction::prepare(const std::string& text) {
    if (sealed()) throw ClipboardError(kClipboardWriteFailed);
    const int64_t count = board_->changeCount();
    // While the pasteboard still holds our previous text, the user's items are
    // the ones already set aside.
    Items backup = (owned() && backup_) ? *backup_ : takeBackup();
    if (board_->changeCount() != count) throw ClipboardError(kClipboardChangedDuringBackup);
    auto provider = std::make_shared<TextProvider>(text, loop_);
    auto item = makeTextItem(provider);
    if (!item) throw ClipboardError(kClipboardProviderFailed);

    stopTimers();
    retryTimer_.reset();
    const bool written = ownWrite([&] {
        board_->clearContents();
        return board_->writeObjects({item});
    });
    backup_ = std::move(backup);
    revision_ = board_->changeCount();
    if (!written) {
        provider_.reset();
        restore();
        throw ClipboardError(kClipboardWriteFailed);
    }
    provider_ = provider;
    std::weak_ptr<ClipboardTransaction> weakSelf = weak_from_this();
    std::weak_ptr<TextProvider> weakProvider = provider;
    provider->setOnRead([weakSelf, weakProvider] {
        auto self = weakSelf.lock();
        auto p = weakProvider.lock();
        if (self && p) self->afterRead(p);
    });
}

void ClipboardTransaction::afterRead(const std::shared_ptr<TextProvider>& provider) {
    if (!current(provider)) return;
    restoreTimer_.reset();
    std::weak_ptr<ClipboardTransaction> weakSelf = weak_from_this();
    std::weak_ptr<TextProvider> weakProvider = provider;
    restoreTimer_ = loop_.once(restoreAfterRead, [weakSelf, weakProvider] {
        auto self = weakSelf.lock();
        auto p = weakProvider.lock();
        if (self && p && self->current(p)) self->restore();
    });
}

bool ClipboardTransaction::arm(double restoreDelaySeconds) {
    // Sealed: the key stroke must not paste a text that is about to be taken back.
    if (sealed() || !owned() || !provider_) return false;
    provider_->arm();
    if (provider_->state().materialized) {
        // Someone (a clipboard manager) fetched the text before the key stroke: a
        // fresh item lets the target's own request count as the read.
        auto item = makeTextItem(provider_);
        if (!item) return false;
        const bool written = ownWrite([&] {
            board_->clearContents();
            revision_ = board_->changeCount();
            return board_->writeObjects({item});
        });
        if (!written) {
            restore();
            return false;
        }
        revision_ = board_->changeCount();
    }
    fallbackTimer_.reset();
    deadline_.emplace(*loop_.loop.clock(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(restoreDelaySeconds)));
    std::weak_ptr<ClipboardTransaction> weakSelf = weak_from_this();
    std::weak_ptr<TextProvider> weakProvider = provider_;
    fallbackTimer_ = loop_.repeating(kFallbackTick, [weakSelf, weakProvider] {
        auto self = weakSelf.lock();
        auto p = weakProvider.lock();
        if (!self) return;
        self->fallbackTick(p);
    });
    return true;
}

void ClipboardTransaction::fallbackTick(const std::shared_ptr<TextProvider>& provider) {
    if (!current(provider) || !owned() || provider->state().readAt) {
        fallbackTimer_.reset();
        return;
    }
    if (deadline_ && deadline_->advance()) restore();
}

bool ClipboardTransaction::restore() {
    stopTimers();
    retryTimer_.reset();
    if (!owned()) return false;
    if (!backup_) return false;
    provider_.reset();
    const Items& items = *backup_;
    const bool written = ownWrite([&] {
        board_->clearContents();
        return items.empty() || board_->writeObjects(items);
    });
    if (!written) {
        // The user's items stay with us until a write-back is accepted; the
        // pasteboard is ours (cleared) meanwhile, so nobody else's data is at
        // stake.
        revision_ = board_->changeCount();
        scheduleRetry();
        return false;
    }
    backup_.reset();
    revision_.reset();
    return true;
}

void ClipboardTransaction::scheduleRetry() {
    std::weak_ptr<ClipboardTransaction> weakSelf = weak_from_this();
    retryTimer_ = loop_.once(kRetryRefusedRestore, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            if (!self->provider_ && self->backup_) self->restore();
        }
    });
}

void ClipboardTransaction::finishRead() {
    if (!owned() || !backup_) return;
    if (provider_) {
        fallbackTimer_.reset();
        const auto provider = provider_;
        const uint64_t start = loop_.now();
        auto waiting = [&] {
            const auto s = provider->state();
            return current(provider) && owned() && s.armed && !s.readAt &&
                   loop_.now() - start < nanosecondsOf(readWaitAtEnd);
        };
        while (waiting()) loop_.slice(PasteLoop::maxSlice);
        if (const auto readAt = provider->state().readAt) {
            while (current(provider) && owned() && loop_.now() - *readAt < nanosecondsOf(restoreAfterRead))
                loop_.slice(PasteLoop::maxSlice);
        }
        if (!current(provider)) return;
    }
    // Also a write-back that was refused earlier gets its last try here.
    if (owned()) restore();
}

void ClipboardTransaction::copy(const std::string& text) {
    if (sealed()) throw ClipboardError(kClipboardWriteFailed);
    if (backup_ && owned()) throw ClipboardError(kClipboardTransactionActive);
    // What the user has now is kept aside until the new text is really on the
    // pasteboard.
    std::optional<Items> previous;
    try {
        previous = takeBackup();
    } catch (const ClipboardError&) {
        // Items that cannot be copied cannot be kept either; the copy goes ahead.
    }
    stopTimers();
    retryTimer_.reset();
    backup_.reset();
    revision_.reset();
    provider_.reset();
    const bool written = ownWrite([&] {
        board_->clearContents();
        return board_->setString(text, PasteboardType::string);
    });
    if (!written) {
        if (previous && !previous->empty()) {
            backup_ = std::move(previous);
            revision_ = board_->changeCount();
            scheduleRetry();
        }
        throw ClipboardError(kClipboardWriteFailed);
    }
}

bool ClipboardTransaction::leaveText(const std::string& text) {
    if (sealed()) return false;
    // Someone else's copy since the attempt began is newer than our text: it stays.
    if (!baseline_ || *baseline_ != board_->changeCount()) return false;
    // The text stays for the user to paste by hand, as plain text that any reader may
    // fetch any number of times; the user's clipboard is replaced, which the main process
    // tells the user. While a paste still holds the user's items aside, `copy` refuses and
    // nothing is left.
    try {
        copy(text);
        return true;
    } catch (const ClipboardError&) {
        return false;
    }
}

void ClipboardTransaction::cancel(bool injected) {
    if (!injected) restore();
}

}  // namespace norvel2
