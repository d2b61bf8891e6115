#include "Norvel2System/Keys/SecureInputHolder.h"

#include <cmath>
#include <limits>

#include "Norvel2Platform/Text/UTF8Repair.h"

namespace norvel2::SecureInputHolder {

namespace {

// A process name as it goes into a payload: valid UTF-8, at most 256 UTF-16 units, never half a
// character.
std::string payloadName(const std::string& name) {
    const std::string text = repairUTF8(name);
    size_t units = 0;
    size_t end = 0;
    while (end < text.size()) {
        const auto lead = static_cast<unsigned char>(text[end]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t scalarUnits = length == 4 ? 2 : 1;
        if (units + scalarUnits > 256) break;
        units += scalarUnits;
        end += length;
    }
    return text.substr(0, end);
}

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
        if (auto found = name(*pid); found && !found->empty()) return payloadName(*found);
    }
    return payloadName("PID " + std::to_string(*pid));
}

nlohmann::json state(bool active, const SessionReader& session, const NameReader& name) {
    if (!active) return {{"secureInput", false}};
    nlohmann::json result = {{"secureInput", true}};
    if (auto found = holder(session ? session() : std::nullopt, name)) result["secureInputHolder"] = *found;
    return result;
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

nlohmann::json state(const std::shared_ptr<const Keyboard>& keyboard,
                     const std::shared_ptr<const Applications>& applications) {
    const bool active = keyboard && keyboard->isSecureEventInputEnabled();
    return state(active, sessionReader(keyboard), nameReader(applications));
}

}  // namespace norvel2::SecureInputHolder
