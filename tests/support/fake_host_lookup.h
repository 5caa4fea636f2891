#pragma once

// A resolver for tests: scripted answers per name (addresses, a failure text, or a lookup
// that never answers until released), and every name asked.

#include "app/platform/host_lookup.h"
#include "app/runtime/app_error.h"

#include <QHash>
#include <QStringList>

class FakeHostLookup final : public HostLookup {
public:
    QHash<QString, QStringList> answers;
    QHash<QString, QString> failures;
    QStringList held; // names that get no answer
    QStringList asked;

    Future<QStringList> lookup(const QString& name) override
    {
        asked << name;
        if (held.contains(name))
            return m_pending.future();
        if (answers.contains(name))
            return Future<QStringList>::ready(answers.value(name));
        return Future<QStringList>::failed(
            std::make_exception_ptr(AppError(QString::fromLatin1(kFailed), failures.value(name, QStringLiteral("Host not found")))));
    }

private:
    Completer<QStringList> m_pending;
};
