#pragma once

// A desktop session of its own for tests that run the real gsettings, kwriteconfig5 and
// dbus-send: a temporary HOME and XDG_CONFIG_HOME, a private D-Bus session bus (whose
// dconf service keeps the GNOME settings in that home) and the dconf backend. The
// environment of the test process points at it while the object lives, so every child the
// client starts sees it.

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateDesktopSession {
public:
    PrivateDesktopSession();
    ~PrivateDesktopSession();
    PrivateDesktopSession(const PrivateDesktopSession&) = delete;
    PrivateDesktopSession& operator=(const PrivateDesktopSession&) = delete;

    bool isReady() const { return m_ready; }
    QString home() const { return m_home.path(); }
    QString configDir() const { return m_home.path() + QStringLiteral("/.config"); }

    // Runs a program in the session and answers its standard output (trimmed); empty and
    // reported through ok on failure.
    QString run(const QString& program, const QStringList& arguments, bool* ok = nullptr) const;
    QString gsettingsGet(const QString& schema, const QString& key) const;
    void gsettingsSet(const QString& schema, const QString& key, const QString& value) const;
    QString kreadconfig(const QString& key) const;
    void kwriteconfig(const QString& key, const QString& value) const;

    // Sets (or, with a null value, removes) a variable for the rest of the session.
    void setEnvironment(const QByteArray& name, const QByteArray& value);

private:
    QTemporaryDir m_home;
    QProcess m_bus;
    bool m_ready = false;
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};
