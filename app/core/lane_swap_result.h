#pragma once

// A batch swap's code and the core's error text as an OutboundSwapResult.

#include "app/core/outbound_swap_result.h"

namespace LaneSwapResult {

// code >= 0: applied(code); -1: error with the code named after "swap_outbounds:" in
// the error text ("unknown" without one); any other negative code: failed(code).
OutboundSwapResult fromCode(qint64 code, const QString& errorText);

} // namespace LaneSwapResult
