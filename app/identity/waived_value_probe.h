#pragma once

// What became of the two values stored while the hardware identity was waived: the
// provisional device identifier and the key bundle.

// readable: it opens; pending: it exists or is kept in quarantine and may still open later;
// unopenable: it is kept in quarantine and no remaining key can open it; absent: nothing.
enum class WaivedValueState { readable, pending, unopenable, absent };

struct WaivedValueProbe {
    WaivedValueState provisional = WaivedValueState::absent; // "device_id_provisional"
    WaivedValueState keyBundle = WaivedValueState::absent; // "security_client_identity_key_bundle"
};
