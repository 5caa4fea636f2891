#pragma once

// Links of the application's URL scheme ("brammoric:"), from the first start's command
// line or forwarded by a later start. Links wait until someone takes them.

#include <QObject>
#include <QStringList>

class DeepLinks : public QObject {
    Q_OBJECT
public:
    static DeepLinks& instance();

    static bool isAppLink(const QString& text);

    // Queues link and announces it; anything that is not an application link is dropped.
    void deliver(const QString& link);
    QStringList takePending();

Q_SIGNALS:
    void linkReceived(const QString& link);

private:
    QStringList m_pending;
};
