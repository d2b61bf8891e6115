#include "Norvel2System/Keys/HelperStateReport.h"

namespace norvel2 {

Schema secureInputRecord(bool secureInput, const std::optional<std::string>& holder) {
    Schema state;
    state.secureInput = secureInput;
    // The contract wants a holder name of at least one character.
    if (secureInput && holder && !holder->empty()) state.secureInputHolder = holder;
    return state;
}

Schema helperStateRecord(const HelperStateReading& reading) {
    Schema state = secureInputRecord(reading.secureInput, reading.secureInputHolder);
    state.tapEnabled = reading.tapEnabled;
    state.permissions = PermissionsUnion::permissionsClass(reading.permissions);
    return state;
}

}  // namespace norvel2
