#include "app/platform/widgets/dev_ui_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextEdit>
#include <QWidget>

void DevUiDriver::startFromEnvironment(QObject* parent)
{
    const QString name = qEnvironmentVariable("VELMORA_DEV_UI_DRIVER");
    if (name.isEmpty())
        return;
    auto* driver = new DevUiDriver(parent);
    if (!driver->listen(name))
        delete driver;
}

DevUiDriver::DevUiDriver(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection())
            serve(socket);
    });
}

bool DevUiDriver::listen(const QString& name)
{
    QLocalServer::removeServer(name);
    return m_server->listen(name);
}

void DevUiDriver::serve(QLocalSocket* socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [socket] {
        while (socket->canReadLine()) {
            const QString line = QString::fromUtf8(socket->readLine()).trimmed();
            socket->write(answer(line) + '\n');
            socket->flush();
            if (line == QLatin1String("quit"))
                QCoreApplication::exit(0);
        }
    });
}

QWidget* DevUiDriver::findKeyed(const QString& key)
{
    QWidget* hidden = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> found = top->findChildren<QWidget*>(key);
        if (top->objectName() == key)
            found.prepend(top);
        for (QWidget* w : found) {
            if (w->isVisible())
                return w;
            if (!hidden)
                hidden = w;
        }
    }
    return hidden;
}

std::optional<DevUiDriver::KeyedRow> DevUiDriver::findKeyedRow(const QString& key)
{
    std::optional<KeyedRow> hidden;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QAbstractItemView* view : top->findChildren<QAbstractItemView*>()) {
            QAbstractItemModel* model = view->model();
            if (!model || model->rowCount() == 0)
                continue;
            const int role = model->roleNames().key("key", -1);
            if (role < 0)
                continue;
            const QModelIndexList hits = model->match(model->index(0, 0), role, key, 1, Qt::MatchExactly);
            if (hits.isEmpty())
                continue;
            if (view->isVisible())
                return KeyedRow { view, hits.first() };
            if (!hidden)
                hidden = KeyedRow { view, hits.first() };
        }
    }
    return hidden;
}

namespace {
void clickAt(QWidget* widget, const QPointF& at)
{
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}
} // namespace

QByteArray DevUiDriver::answerForRow(const QString& command, const KeyedRow& row)
{
    if (command == QLatin1String("visible"))
        return row.view->isVisible() ? "yes" : "no";
    if (command == QLatin1String("text"))
        return "ok " + row.index.data().toString().toUtf8().replace('\n', ' ');
    if (command == QLatin1String("direction"))
        return row.view->layoutDirection() == Qt::RightToLeft ? "ok rtl" : "ok ltr";
    if (command == QLatin1String("click")) {
        // Brought into view first: a row is only where the view paints it.
        row.view->scrollTo(row.index);
        const QRect place = row.view->visualRect(row.index) & row.view->viewport()->rect();
        if (place.isEmpty())
            return "missing";
        clickAt(row.view->viewport(), QRectF(place).center());
        return "ok";
    }
    return "unknown";
}

QByteArray DevUiDriver::answer(const QString& line)
{
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    // "type", "key", "pixel" and "data" carry text after their key; every other command takes the
    // whole rest of the line as its key (keys may hold spaces).
    const bool typing = command == QLatin1String("type") || command == QLatin1String("key") || command == QLatin1String("pixel")
        || command == QLatin1String("data");
    const QString key = typing ? line.section(QLatin1Char(' '), 1, 1) : line.section(QLatin1Char(' '), 1);
    const QString rest = typing ? line.section(QLatin1Char(' '), 2) : QString();
    if (command == QLatin1String("quit"))
        return "ok";
    if (command == QLatin1String("clipboard"))
        return "ok " + QGuiApplication::clipboard()->text().toUtf8().replace('\n', ' ');
    if (command == QLatin1String("trigger")) {
        // Menu actions (the tray's among them) are keyed too, and live in hidden menus.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (QAction* action = top->findChild<QAction*>(key)) {
                action->trigger();
                return "ok";
            }
        }
        return "missing";
    }
    if (command == QLatin1String("clipimage")) {
        QFile file(line.section(QLatin1Char(' '), 1));
        if (!file.open(QIODevice::ReadOnly))
            return "unreadable";
        auto* data = new QMimeData;
        const QByteArray png = file.readAll();
        data->setData(QStringLiteral("image/png"), png);
        data->setImageData(QImage::fromData(png));
        QGuiApplication::clipboard()->setMimeData(data);
        return "ok";
    }
    QWidget* widget = findKeyed(key);
    if (!widget) {
        // A row of a list view is keyed by the view's model (its "key" role), not by a widget.
        if (const std::optional<KeyedRow> row = key.isEmpty() ? std::nullopt : findKeyedRow(key)) {
            if (command == QLatin1String("data")) {
                const int role = row->view->model()->roleNames().key(rest.toUtf8(), -1);
                return role < 0 ? "missing" : "ok " + row->index.data(role).toString().toUtf8().replace('\n', ' ');
            }
            return answerForRow(command, *row);
        }
    }
    if (command == QLatin1String("visible"))
        return widget && widget->isVisible() ? "yes" : "no";
    if (!widget)
        return "missing";
    if (command == QLatin1String("direction"))
        return widget->layoutDirection() == Qt::RightToLeft ? "ok rtl" : "ok ltr";
    if (command == QLatin1String("pixel")) {
        const QStringList at = rest.split(QLatin1Char(','));
        const QImage image = widget->grab().toImage();
        const qreal scale = image.devicePixelRatio();
        const QPoint point(qRound(at.value(0).toInt() * scale), qRound(at.value(1).toInt() * scale));
        if (at.size() != 2 || !image.valid(point))
            return "outside " + QByteArray::number(widget->width()) + 'x' + QByteArray::number(widget->height());
        return "ok " + image.pixelColor(point).name(QColor::HexRgb).toUpper().toLatin1();
    }
    if (command == QLatin1String("text")) {
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            return "ok " + edit->text().toUtf8();
        if (auto* label = qobject_cast<QLabel*>(widget))
            return "ok " + label->text().toUtf8().replace('\n', ' ');
        if (auto* document = qobject_cast<QTextEdit*>(widget))
            return "ok " + document->toPlainText().toUtf8().replace('\n', ' ');
        return "ok";
    }
    if (command == QLatin1String("clear")) {
        auto* edit = qobject_cast<QLineEdit*>(widget);
        if (!edit)
            return "missing";
        edit->clear();
        return "ok";
    }
    if (command == QLatin1String("type")) {
        widget->setFocus(Qt::OtherFocusReason);
        for (const QChar c : rest) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(widget, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(widget, &release);
        }
        return "ok";
    }
    if (command == QLatin1String("key")) {
        const QKeySequence sequence = QKeySequence::fromString(rest);
        if (sequence.isEmpty())
            return "unknown";
        widget->setFocus(Qt::OtherFocusReason);
        const QKeyCombination combination = sequence[0];
        QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
        QCoreApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, combination.key(), combination.keyboardModifiers());
        QCoreApplication::sendEvent(widget, &release);
        return "ok";
    }
    if (command == QLatin1String("rows")) {
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        if (!view || !view->model())
            return "ok";
        QStringList rows;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            rows << view->model()->index(row, 0).data().toString();
        return "ok " + rows.join(QStringLiteral(" | ")).toUtf8().replace('\n', ' ');
    }
    if (command == QLatin1String("click")) {
        clickAt(widget, QRectF(widget->rect()).center());
        return "ok";
    }
    return "unknown";
}
