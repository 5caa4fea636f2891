#pragma once

// Loads the install salt that every storage key is derived under. A lost salt would make
// every stored secret unreadable, so loading recovers it before it ever makes a new one:
// from the file on disk, then from the mirror copy, then from the salt recovery record,
// and only then from fresh random bytes. A failed reload is an error, never a reason to
// mint a salt.
//
// Threads: main thread only; the key derivation runs on a worker.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <optional>

class SecureStoreCore;

class InstallSaltLoader {
public:
    static constexpr char kMirrorKey[] = "storage_salt_mirror_v1";
    static constexpr char kRecoveryKey[] = "storage_salt_recovery_v1";

    explicit InstallSaltLoader(SecureStoreCore& core);

    // The 32 salt bytes; sets the salt status of the key state. Fails when a reload, a
    // recovery write or the key derivation fails.
    QCoro::Task<QByteArray> load();

private:
    SecureStoreCore& m_core;
};
