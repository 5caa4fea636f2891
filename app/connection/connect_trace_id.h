#pragma once

#include <QString>

// "quillon-" and a fresh version-4 UUID: one per connect attempt of the tunnel service.
QString newConnectTraceId();
