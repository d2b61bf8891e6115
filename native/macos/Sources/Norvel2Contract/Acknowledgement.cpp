/*
 * Builds the Ack payload by converting the request type's raw value into a command.
 */
#include "Norvel2Contract/Acknowledgement.h"

namespace norvel2 {

Schema ackRecord(MessageType request) {
    Schema ack;
    ack.command = fromRawValue<contract::Command>(rawValue(request));
    return ack;
}

}  // namespace norvel2
