#pragma once

// Sleep and wake of the machine, from logind's PrepareForSleep signal on the system bus
// when there is one. Each change is handed on as the power channel's method name.

#include <QObject>

#include <functional>

class PowerEvents : public QObject {
    Q_OBJECT
public:
    using Notify = std::function<void(const QString& method)>;

    explicit PowerEvents(Notify notify, QObject* parent = nullptr);

    // Subscribes to logind; false when there is no system bus or no logind.
    bool connectToLogind();

public Q_SLOTS:
    // logind: true before the system sleeps, false after it woke up.
    void handlePrepareForSleep(bool sleeping);

private:
    Notify m_notify;
};
