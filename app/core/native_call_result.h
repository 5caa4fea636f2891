#pragma once

// The reply of a one-shot core worker: the export's code and the last error text the
// worker read from the core (empty when the code did not call for one or there was none).

#include <QString>
#include <QtGlobal>

struct NativeCallResult {
    qint64 code = 0;
    QString error;
};
