#pragma once

// The key manager's session key, key identifier, refresh and identity bundle, set by tests.
// A refresh can be held open (refreshHeld) until the test releases it.

#include "app/api/api_errors.h"
#include "app/api/key_manager_access.h"
#include "app/runtime/future.h"

#include <QByteArray>

class FakeKeyManager final : public KeyManagerAccess {
public:
    QCoro::Task<QByteArray> getKey(bool fast) override
    {
        ++keyReads;
        lastFast = fast;
        if (key.isEmpty())
            throw ApiStateError(QStringLiteral("no client session key"));
        co_return QByteArray(key);
    }
    QCoro::Task<bool> refreshKey() override
    {
        ++refreshes;
        if (refreshHeld) {
            const bool ok = co_await pendingRefresh.future();
            if (ok && !nextKey.isEmpty()) {
                key = nextKey;
                currentKeyId = nextKeyId;
            }
            co_return ok;
        }
        if (refreshSucceeds && !nextKey.isEmpty()) {
            key = nextKey;
            currentKeyId = nextKeyId;
        }
        co_return refreshSucceeds;
    }
    QString keyId() const override { return currentKeyId; }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return std::optional<QString>(token); }
    QCoro::Task<std::optional<QString>> accountOwner() override { co_return std::optional<QString>(owner); }
    QCoro::Task<void> commitSessionBundle(bool clear, qint64 generation, std::optional<QString> newToken) override
    {
        commits.append({ clear, generation, newToken });
        token = clear ? std::nullopt : newToken;
        co_return;
    }

    QByteArray key;
    QString currentKeyId;
    std::optional<QString> token;
    std::optional<QString> owner;
    bool refreshSucceeds = false;
    QByteArray nextKey;
    QString nextKeyId;
    bool refreshHeld = false;
    Completer<bool> pendingRefresh;
    int refreshes = 0;
    int keyReads = 0;
    bool lastFast = false;
    struct Commit {
        bool clear;
        qint64 generation;
        std::optional<QString> token;
    };
    QList<Commit> commits;
};
