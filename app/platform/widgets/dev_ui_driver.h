#pragma once

// Developer builds only: lets an end-to-end test drive the running client through its keyed
// widgets, over a local socket named by VELMORA_DEV_UI_DRIVER (owner-only). One command a line,
// one answer a line:
//   visible KEY        "yes" or "no"
//   text KEY           "ok " and the text of a label, field or text view
//   type KEY TEXT      types TEXT into the field as key presses; "ok" or "missing"
//   clear KEY          empties the field; "ok" or "missing"
//   clipboard          "ok " and the clipboard's text
//   click KEY          a left click in the middle of the widget; "ok" or "missing"
//   key KEY SEQUENCE   sends a key sequence ("Ctrl+V", "Return") to the widget; "ok" or "missing"
//   rows KEY           "ok " and the display texts of a list view's rows, joined by " | "
//   data KEY ROLE      "ok " and a keyed row's value for the model's role of that name, as text
//   clipimage PATH     puts the file's bytes on the clipboard as a PNG picture; "ok" or "unreadable"
//   direction KEY      "ok ltr" or "ok rtl": the widget's layout direction
//   pixel KEY X,Y      "ok #RRGGBB": the colour the widget paints at X,Y (logical pixels), or
//                      "outside WxH" with the widget's size
//   quit               "ok", then the event loop ends with 0
// A key names a widget by its object name; of several, the first visible one. A key that no
// widget carries may name a row of a list view whose model has a "key" role: visible, text
// (the row's display text), direction and click (in the middle of the row, scrolled into view
// first) answer for that row, and so does data. Apart from type, key, pixel and data, whose key
// ends at the first space, the rest of the line is the key.

#include <QModelIndex>
#include <QObject>

#include <optional>

class QAbstractItemView;
class QLocalServer;
class QLocalSocket;
class QWidget;

class DevUiDriver : public QObject {
    Q_OBJECT
public:
    // Starts the driver when the variable is set; does nothing otherwise.
    static void startFromEnvironment(QObject* parent);

    static QWidget* findKeyed(const QString& key);

    struct KeyedRow {
        QAbstractItemView* view;
        QModelIndex index;
    };
    // The row whose "key" role is key, in a visible view if one has it.
    static std::optional<KeyedRow> findKeyedRow(const QString& key);

    // The answer to one command line, as the socket gives it.
    static QByteArray answer(const QString& line);

private:
    explicit DevUiDriver(QObject* parent);
    bool listen(const QString& name);
    void serve(QLocalSocket* socket);
    static QByteArray answerForRow(const QString& command, const KeyedRow& row);

    QLocalServer* m_server;
};
