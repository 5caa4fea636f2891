#pragma once

// How the chat cache keeps its files unreadable to other programs: each file's content is
// sealed under secure storage's envelope key, bound to a name (the owner and the file), so a
// file moved to another name or owner does not open. Sealing fails while secure storage has
// no write key; the cache then writes nothing.
//
// Threads: main thread.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class SecureStorageAccess;

class CsChatSealer {
public:
    virtual ~CsChatSealer() = default;

    // The sealed form of plain for name; throws when it cannot seal now.
    virtual QByteArray seal(const QByteArray& plain, const QString& name) = 0;
    // The plain bytes, or none when sealed is not a sealed form of name under a known key.
    virtual std::optional<QByteArray> open(const QByteArray& sealed, const QString& name) = 0;

    // Over secure storage's own envelope (its "ENCv3:" text form around a small JSON object).
    static std::unique_ptr<CsChatSealer> overSecureStorage(SecureStorageAccess& storage);
};
