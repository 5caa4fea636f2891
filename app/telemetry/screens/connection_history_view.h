#pragma once

// The user's local record of finished connections: a table in wide windows, swipeable cards
// below 600 logical pixels, each opening its session log as a dialog or a bottom sheet, with
// copy actions and "Clear All". Rebuilds whenever the settings service reports a change.
//
// Threads: main thread.

#include "app/storage/connection_history_entry.h"

#include <QPointer>
#include <QWidget>

class ModalRoute;
class QVBoxLayout;
class SettingsService;

class ConnectionHistoryView : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionHistoryView(SettingsService& settings, QWidget* parent = nullptr);
    ~ConnectionHistoryView() override;

    bool compact() const { return m_compact; }
    // Opens the detail of the entry at index (a tap on its row or card does the same).
    void openDetail(int index);
    // What a completed swipe of a card does.
    void removeAt(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    QWidget* buildTable(const QList<ConnectionHistoryEntry>& entries);
    QWidget* buildCards(const QList<ConnectionHistoryEntry>& entries);
    void confirmClear();
    void copyText(const QString& text);

    SettingsService& m_settings;
    int m_listener = -1;
    bool m_compact = false;
    QVBoxLayout* m_content = nullptr;
    // Lives on the window, above the page; goes with the view.
    QPointer<ModalRoute> m_detailRoute;
};
