#pragma once

// What the service-paused layer reads of the bundle runtime: the remote kill switch's
// transitions and whether the engaged switch asks for a newer core.
//
// Threads: main thread. killSwitchEvent() on each transition; current() at any time, so a
// layer that starts listening late still finds a switch engaged before it.

#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

// The engaged switch as the banner shows it.
struct KillSwitchInfo {
    QString switchId;
    QString reasonCode;
    QString reasonMessage;
    QString userMessage;
    QDateTime engagedAt;
    QDateTime autoClearAt;
    qint64 sequence = 0;
    QString scope;
    QString scopeValue;
};

struct KillSwitchTransition {
    bool engaged = false;
    std::optional<KillSwitchInfo> policy;
};

class KillSwitchSource : public QObject {
    Q_OBJECT
public:
    virtual bool coreUpdateHint() const = 0;
    // The state now: engaged with the engaged policy, or released.
    virtual KillSwitchTransition current() const = 0;

signals:
    void killSwitchEvent(const KillSwitchTransition& event);
};
