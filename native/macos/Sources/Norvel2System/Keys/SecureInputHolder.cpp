#include "Norvel2System/Keys/SecureInputHolder.h"

#include <cmath>
#include <limits>

#include "Norvel2System/Capture/MicrophoneSituation.h"
#include "Norvel2System/Keys/HelperStateReport.h"

namespace norvel2::SecureInputHolder {

namespace {

// A session value that is a number, as a 32-bit process id; none for anything else or a
// number no process id can have.
std::optional<int32_t> pidValue(const SessionValue& value) {
    if (const auto* integer = std::get_if<int64_t>(&value)) {
        if (*integer < std::numeric_limits<int32_t>::min() || *integer > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<int32_t>(*integer);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        if (!std::isfinite(*real) || *real <= std::numeric_limits<int32_t>::min() - 1.0 ||
            *real >= std::numeric_limits<int32_t>::max() + 1.0) {
            return std::nullopt;
        }
        return static_cast<int32_t>(*real);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> holder(const std::optional<SessionDictionary>& session, const NameReader& name) {
    if (!session || session->empty()) return std::nullopt;
    const auto entry = session->find(sessionSecureInputPIDKey);
    if (entry == session->end()) return std::nullopt;
    const auto pid = pidValue(entry->second);
    if (!pid || *pid <= 0) return std::nullopt;
    if (name) {
        if (auto found = name(*pid); found && !found->empty()) return MicrophoneSituation::protocolName(*found);
    }
    return MicrophoneSituation::protocolName("PID " + std::to_string(*pid));
}

Schema state(bool active, const SessionReader& session, const NameReader& name) {
    if (!active) return secureInputRecord(false, std::nullopt);
    return secureInputRecord(true, holder(session ? session() : std::nullopt, name));
}

SessionReader sessionReader(std::shared_ptr<const Keyboard> keyboard) {
    return [keyboard = std::move(keyboard)]() -> std::optional<SessionDictionary> {
        if (!keyboard) return std::nullopt;
        return keyboard->copyCurrentSessionDictionary();
    };
}

NameReader nameReader(std::shared_ptr<const Applications> applications) {
    return [applications = std::move(applications)](int32_t pid) -> std::optional<std::string> {
        if (!applications) return std::nullopt;
        auto application = applications->runningApplication(static_cast<pid_t>(pid));
        if (!application) return std::nullopt;
        return application->localizedName;
    };
}

Schema state(const std::shared_ptr<const Keyboard>& keyboard, const std::shared_ptr<const Applications>& applications) {
    const bool active = keyboard && keyboard->isSecureEventInputEnabled();
    return state(active, sessionReader(keyboard), nameReader(applications));
}

}  // namespace norvel2::SecureInputHolder
