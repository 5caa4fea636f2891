// Verification of the signed API transport document: an Ed25519 signature over the payload's
// UTF-8 bytes with the 32-byte key the client supplies.
#pragma once

#include <cstdint>
#include <string_view>

namespace devcore {

class TransportSignature {
public:
    // Request: {"key": 32 byte values, "payload": text, "signature": 64 byte values}.
    // 1 when the signature is valid, 0 when it is not, -1 for a malformed request.
    static int32_t verifyRequest(std::string_view requestText);
};

} // namespace devcore
