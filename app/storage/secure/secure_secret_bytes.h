#pragma once

// Secure storage as the diagnostics' secret store (the error journal's and the crash
// dumps' keys). A read fails instead of answering none whenever the stored key might still
// open later (store locked, no key yet, an error while opening), so a caller that makes a
// fresh key for a missing one never replaces one that is merely unreadable for now.
//
// Threads: main thread only.

#include "app/log/secret_bytes_store.h"

class SecureStorageService;

class SecureSecretBytes final : public SecretBytesStore {
public:
    explicit SecureSecretBytes(SecureStorageService& storage);

    // None only when the name holds nothing, holds a value no key opens, or holds text
    // that is not base64.
    Future<std::optional<QByteArray>> readBytes(const QString& name) override;
    Future<void> writeBytes(const QString& name, const QByteArray& bytes) override;

private:
    SecureStorageService& m_storage;
};
