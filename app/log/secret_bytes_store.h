#pragma once

// What the log and its outboxes need of secure storage: one secret read and written by name, as raw
// bytes. Secure storage implements it and installs itself; until then nothing is installed
// and readers get an error, so no secret is ever kept outside secure storage.
//
// Threads: main thread only.

#include "app/runtime/future.h"

#include <QByteArray>
#include <QString>

#include <optional>

class SecretBytesStore {
public:
    virtual ~SecretBytesStore() = default;

    // The stored bytes, none when the name holds nothing; fails when storage cannot answer.
    virtual Future<std::optional<QByteArray>> readBytes(const QString& name) = 0;
    virtual Future<void> writeBytes(const QString& name, const QByteArray& bytes) = 0;

    // The process's store (secure storage once it is up), or nullptr.
    static SecretBytesStore* installed();
    static void install(SecretBytesStore* store);
};
