#pragma once

// One attempt to bring the tunnel up, from the start of a connect to its failure or its end:
// the fields its telemetry events carry and the counter that numbers them.
//
// Threads: main thread.

#include <QDateTime>
#include <QString>

#include <optional>

class ConnectionSession {
public:
    QString id;
    QString nodeRef = QStringLiteral("pending");
    QString protocol = QStringLiteral("pending");
    QString routeMode;
    QString tunnelMode;
    QString platform;
    QDateTime startedAt;
    std::optional<QDateTime> connectedAt;

    // The next position within the session, counting from 0.
    quint64 nextEventSequence() { return m_nextSequence++; }

private:
    quint64 m_nextSequence = 0;
};
