/*
 * Answers line commands from a local socket by looking up widgets by object name and reading or
 * clicking them. startFromEnvironment() creates the object and listen() opens the socket; from
 * then on each complete line goes through answer(), which keeps no state between commands. The
 * lookup is made afresh for every command, so widgets may come and go in between.
 */
#include "runner/ui_test_control.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace {

// The visible widget carrying the key, or any widget carrying it when none is visible.
QWidget* findKeyed(const QString& key)
{
    QWidget* hidden = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        const QList<QWidget*> found = top->findChildren<QWidget*>(key);
        for (QWidget* w : found) {
            if (w->isVisible())
                return w;
            // Only the first hidden match is kept, and the search goes on, since a later window
            // may have a visible one.
            hidden = hidden ? hidden : w;
        }
    }
    return hidden;
}

} // namespace

UiTestControl::UiTestControl(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
}

UiTestControl* UiTestControl::startFromEnvironment(QObject* parent)
{
#ifdef VELMORA_DEVELOPER_BUILD
    const QString path = qEnvironmentVariable("VELMORA_DEV_UI_CONTROL");
    if (path.isEmpty())
        return nullptr;
    auto* control = new UiTestControl(parent);
    if (!control->listen(path)) {
        delete control;
        return nullptr;
    }
    return control;
#else
    Q_UNUSED(parent);
    return nullptr;
#endif
}

bool UiTestControl::listen(const QString& path)
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                // A half-received line stays in the socket's buffer until its newline arrives;
                // several lines in one read are answered in order.
                while (socket->canReadLine())
                    socket->write(answer(socket->readLine().trimmed()) + '\n');
            });
        }
    });
    return true;
}

QByteArray UiTestControl::answer(const QByteArray& command)
{
    const qsizetype space = command.indexOf(' ');
    const QByteArray verb = space < 0 ? command : command.left(space);
    // Only the first space splits, so a key may itself contain spaces.
    const QString key = space < 0 ? QString() : QString::fromUtf8(command.mid(space + 1));
    QWidget* widget = key.isEmpty() ? nullptr : findKeyed(key);
    // Comes before the missing check, so a key that matches nothing reads as "no" here and not as
    // "missing".
    if (verb == "visible")
        return widget && widget->isVisible() ? "yes" : "no";
    if (!widget)
        return "missing";
    if (verb == "text") {
        // Newlines become spaces because a newline ends the answer.
        if (auto* label = qobject_cast<QLabel*>(widget))
            return label->text().toUtf8().replace('\n', ' ');
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            return button->text().toUtf8().replace('\n', ' ');
        return "";
    }
    if (verb == "click") {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        // click() would also press a hidden button, which no user could do, so visibility is
        // checked as well.
        if (!button || !button->isVisible() || !button->isEnabled())
            return "disabled";
        button->click();
        return "ok";
    }
    return "unknown";
}
