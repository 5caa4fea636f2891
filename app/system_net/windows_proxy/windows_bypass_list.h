#pragma once

// The bypass list the client writes (the user's entries, normalised, then the built-in
// ones) and the rule that takes the client's entries out of a list again.

#include <QString>
#include <QStringList>

class WindowsBypassList {
public:
    // backendOrigins: the built-in backend origins, whose hosts join the built-in entries.
    explicit WindowsBypassList(const QStringList& backendOrigins = {});

    // The built-in entries in their order: local names and probes, private ranges, backends.
    const QStringList& builtInEntries() const { return m_builtIn; }

    // The user's entries (normalised, no repeats ignoring case), then every built-in entry
    // not yet present, joined with ";".
    QString merge(const QString& existing) const;
    // The user's own part of a list: normalised entries that are not built-in, no repeats.
    QString removeOwned(const QString& existing) const;

    // Trimmed; "<...>" tokens kept; IPv6 literals (two or more ":") dropped; "host:port"
    // becomes the host.
    static QString normalizeEntry(const QString& entry);

private:
    QStringList m_builtIn;
    QStringList m_builtInNormalizedLower;
};
