#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Norvel2Platform/Pasteboard/Pasteboard.h"
#include "Norvel2System/Paste/ClipboardRestoreDeadline.h"
#include "Norvel2System/Paste/PasteLoop.h"

namespace norvel2 {

// Domains of the clipboard's errors (all with code 1); they never leave the
// helper as such.
inline constexpr const char* kClipboardBackupFailed = "CLIPBOARD_BACKUP_FAILED";
inline constexpr const char* kClipboardChangedDuringBackup = "CLIPBOARD_CHANGED_DURING_BACKUP";
inline constexpr const char* kClipboardProviderFailed = "CLIPBOARD_PROVIDER_FAILED";
inline constexpr const char* kClipboardWriteFailed = "CLIPBOARD_WRITE_FAILED";
inline constexpr const char* kClipboardTransactionActive = "CLIPBOARD_TRANSACTION_ACTIVE";

class ClipboardError : public std::runtime_error {
public:
    explicit ClipboardError(std::string domain) : std::runtime_error(domain), domain_(std::move(domain)) {}
    const std::string& domain() const { return domain_; }
    int code() const { return 1; }

private:
    std::string domain_;
};

// Serves the dictated text to whoever reads the pasteboard item, on the reading
// thread, and tells the main thread about the first read after arming.
class TextProvider final : public PasteboardItemDataProvider {
public:
    struct State {
        bool armed = false;
        bool materialized = false;
        std::optional<uint64_t> readAt;
        std::function<void()> onRead;
    };

    TextProvider(std::string text, PasteLoop loop) : text_(std::move(text)), loop_(loop) {}

    void provideData(Pasteboard& pasteboard, PasteboardItem& item, const std::string& type) override;

    const std::string& text() const { return text_; }
    State state() const;
    void arm();
    void setOnRead(std::function<void()> handler);

private:
    const std::string text_;
    PasteLoop loop_;
    mutable std::mutex mutex_;
    State state_;
};

// Lends the user's clipboard to one paste at a time: backs up the user's items,
// puts the dictated text on the pasteboard as a lazily provided item with the
// concealed marker, learns from the data request when the target has read it,
// and writes the user's items back after the read or a deadline. It never
// writes over a pasteboard that someone else has changed, and it keeps the
// user's items until a write-back has really been accepted. Main thread only
// (no lock); only the provider's data request and `seal` come from other threads.
class ClipboardTransaction : public std::enable_shared_from_this<ClipboardTransaction> {
public:
    // The user's items go back this long after the target read the text.
    static constexpr std::chrono::milliseconds restoreAfterRead{500};
    // At shutdown `finishRead` waits at most this long for a read that has not come.
    static constexpr std::chrono::milliseconds readWaitAtEnd{1000};
    // The longest `finishRead` takes: the wait for the read, then the restore's delay after it.
    static constexpr std::chrono::milliseconds finishReadLimit = readWaitAtEnd + restoreAfterRead;

    ClipboardTransaction(std::shared_ptr<Pasteboard> board, PasteLoop loop);
    ~ClipboardTransaction();

    // Puts `text` on the pasteboard with the user's items set aside; throws
    // ClipboardError.
    void prepare(const std::string& text);
    // Reads from now on count; starts the deadline. False: nothing to arm, or a
    // rewrite failed.
    bool arm(double restoreDelaySeconds);
    // Writes the user's items back while the pasteboard still holds our write.
    bool restore();
    // At shutdown: waits briefly for a pending read, then gives the user's
    // clipboard back.
    void finishRead();
    // Puts `text` on the pasteboard as plain text ("CopyText"); throws
    // ClipboardError.
    void copy(const std::string& text);
    // Restores unless the paste key stroke was already sent.
    void cancel(bool injected);

    // Any thread, once the helper's end has begun: from now on nothing new goes on the
    // pasteboard (`prepare` and `copy` throw, `arm` and `leaveText` refuse); giving the user's
    // items back (`restore`, `finishRead`) still works.
    void seal() noexcept { sealed_.store(true); }
    bool sealed() const noexcept { return sealed_.load(); }

    // Remembers the pasteboard as it is now, as the baseline of `leaveText`.
    void observe();
    // The text a blocked paste leaves for the user: a plain `copy` that replaces
    // the user's clipboard and stays, made only when nobody else has written to
    // the pasteboard since `observe()` and no paste holds the user's items aside.
    bool leaveText(const std::string& text);

    bool owned() const;
    bool read() const;
    bool holdsBackup() const { return backup_.has_value(); }

private:
    using Items = std::vector<std::shared_ptr<PasteboardItem>>;

    Items takeBackup();
    void stopTimers();
    void afterRead(const std::shared_ptr<TextProvider>& provider);
    void fallbackTick(const std::shared_ptr<TextProvider>& provider);
    bool current(const std::shared_ptr<TextProvider>& provider) const { return provider && provider == provider_; }
    std::shared_ptr<PasteboardItem> makeTextItem(const std::shared_ptr<TextProvider>& provider);
    // Runs one of our own writes and keeps the `observe()` baseline in step with
    // it.
    template <typename Write>
    auto ownWrite(Write write);
    void scheduleRetry();

    std::shared_ptr<Pasteboard> board_;
    PasteLoop loop_;
    std::optional<Items> backup_;
    std::optional<int64_t> revision_;
    std::shared_ptr<TextProvider> provider_;
    std::unique_ptr<OneShotTimer> restoreTimer_;
    std::unique_ptr<RepeatingTimer> fallbackTimer_;
    std::unique_ptr<OneShotTimer> retryTimer_;
    std::optional<ClipboardRestoreDeadline> deadline_;
    std::optional<int64_t> baseline_;
    std::atomic<bool> sealed_{false};
};

}  // namespace norvel2
