#pragma once

// The hosts the desktop proxy settings of GNOME and KDE skip while the client's proxy is
// set: local names, loopback and the private ranges, the service's own backend hosts, and
// whatever the user already had.

#include <QString>
#include <QStringList>

class LinuxBypassList {
public:
    explicit LinuxBypassList(const QStringList& backendOrigins = {});

    const QStringList& builtIn() const { return m_builtIn; }
    // The user's entries (trimmed, no repeats), then every built-in one not yet present.
    QStringList merge(const QStringList& existing) const;

private:
    QStringList m_builtIn;
};
