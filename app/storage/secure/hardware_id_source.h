#pragma once

// Where the hardware identifier comes from. A source never fails: every error becomes a
// reading with status failed and the source's load detail.
//
// Threads: main thread only; a source may answer later (the provider shares a pending read).

#include "app/runtime/future.h"
#include "app/storage/secure/hardware_identity.h"

class HardwareIdSource {
public:
    virtual ~HardwareIdSource() = default;

    // The name readings of this source carry as "via".
    virtual QString via() const = 0;
    virtual Future<HardwareIdRead> read() = 0;
};
