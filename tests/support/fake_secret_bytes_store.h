#pragma once

#include "app/log/secret_bytes_store.h"
#include "app/runtime/app_error.h"

#include <QHash>
#include <QList>

// An in-memory secret store. Answers at once, or holds every answer until release() when
// deferred is set, so tests can line up callers behind one pending read.
class FakeSecretBytesStore : public SecretBytesStore {
public:
    QHash<QString, QByteArray> values;
    bool failReads = false;
    bool failWrites = false;
    bool deferred = false;
    int reads = 0;
    int writes = 0;

    Future<std::optional<QByteArray>> readBytes(const QString& name) override
    {
        ++reads;
        Completer<std::optional<QByteArray>> answer;
        auto settle = [this, name, answer]() mutable {
            if (failReads)
                answer.failWith(AppError(QStringLiteral("fake_read"), QStringLiteral("storage locked")));
            else if (values.contains(name))
                answer.complete(std::optional<QByteArray>(values.value(name)));
            else
                answer.complete(std::optional<QByteArray>());
        };
        if (deferred)
            m_pending << settle;
        else
            settle();
        return answer.future();
    }

    Future<void> writeBytes(const QString& name, const QByteArray& bytes) override
    {
        ++writes;
        if (failWrites)
            return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("fake_write"), QStringLiteral("disk full"))));
        values.insert(name, bytes);
        return Future<void>::ready();
    }

    void release()
    {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& settle : pending)
            settle();
    }

private:
    QList<std::function<void()>> m_pending;
};
