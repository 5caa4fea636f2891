#pragma once

// Developer builds only: a local socket through which the end-to-end tests read and press the
// keyed controls of the running program ("visible <key>", "text <key>", "click <key>", one
// command a line, one answer a line). It is opened only when VELMORA_DEV_UI_CONTROL names
// the socket's path; release builds have none of it.

#include <QObject>

class QLocalServer;

class UiTestControl : public QObject {
    Q_OBJECT
public:
    // Starts the control when the environment asks for it; nullptr otherwise.
    static UiTestControl* startFromEnvironment(QObject* parent);

    // The answer to one command line.
    static QByteArray answer(const QByteArray& command);

private:
    explicit UiTestControl(QObject* parent);
    bool listen(const QString& path);

    QLocalServer* m_server;
};
