#pragma once

// What the API facade tells authentication after every successful user-information read:
// the service accepted the session of that generation. Authentication defines it (it
// publishes the acceptance and stores its time); it does not wait and never fails.
//
// Threads: main thread.

#include <QtGlobal>

void markSessionValidated(qint64 generation);
