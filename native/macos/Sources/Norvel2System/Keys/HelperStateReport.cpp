#include "Norvel2System/Keys/HelperStateReport.h"

namespace norvel2 {

Schema helperStateRecord(const HelperStateReading& reading) {
    Schema state;
    state.secureInput = reading.secureInput;
    // The contract wants a holder name of at least one character.
    if (reading.secureInput && reading.secureInputHolder && !reading.secureInputHolder->empty())
        state.secureInputHolder = reading.secureInputHolder;
    state.tapEnabled = reading.tapEnabled;
    state.permissions = PermissionsUnion::permissionsClass(reading.permissions);
    return state;
}

}  // namespace norvel2
