#pragma once
// The blocking socket work of a ClientSocket, on the calling thread: every
// caller runs off the window's thread and waits for the answer anyway, so a
// thread per connection would only add two hand-overs to each round trip.
#include <cstdint>

#include "comm/client_socket.h"

namespace orv {

// Opens the socket within timeoutMs (at least 1); a connect that does not
// complete in time is aborted. True when connected on return.
bool RunSocketConnect(ClientSocket& socket, int32_t timeoutMs);

// One exchange on the open socket; timeoutMs limits each send or receive step.
// Result as RWModbus (exchange.h).
int32_t RunSocketRW(ClientSocket& socket, int32_t timeoutMs, const uint8_t* request,
                    int32_t requestLength, uint8_t* reply, int32_t replyLength);

}  // namespace orv
