#pragma once

#include <QObject>
#include <QString>

// The process-wide stream of entry-pool versions that encrypted replies announce in their
// "x-tarn-entry-pool-version" header. The entry pool listens. Main thread; published() is
// emitted synchronously from publish().
class EntryPoolVersionSignal : public QObject {
    Q_OBJECT
public:
    static EntryPoolVersionSignal& instance();
    bool hasListeners() const;
    void publish(const QString& version);

signals:
    void published(const QString& version);
};
