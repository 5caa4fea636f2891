#pragma once

// Where a sealed telemetry file lives and the log key that seals it, as both outboxes need
// them: the path (the log directory's file unless given) looked up until found, and the key
// read once and kept. Failures are AppErrors whose code starts with the owner's prefix.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class SealedFileAccess {
public:
    // The 32-byte log key, or none when it cannot be had now.
    using KeySource = std::function<Future<std::optional<QByteArray>>()>;

    // prefix: "outbox" gives the codes "outbox_unavailable" and "outbox_key_unavailable";
    // label names the file in the messages.
    SealedFileAccess(QString fileName, KeySource key, std::optional<QString> path, QString prefix, QString label);

    std::optional<QString> filePath();
    QString requirePath();
    QCoro::Task<QByteArray> requireKey();

private:
    QString m_fileName;
    KeySource m_keySource;
    std::optional<QByteArray> m_key;
    std::optional<QString> m_path;
    QString m_prefix;
    QString m_label;
};
