// Non-blocking TCP connects with a time limit, for the groups that dial.
#pragma once

namespace devcore {

// Completes a connect() started on a non-blocking socket: true when connectResult was 0, or
// when it was in progress and the socket became connected within timeoutMs.
bool finishConnect(int fd, int connectResult, int timeoutMs);

} // namespace devcore
