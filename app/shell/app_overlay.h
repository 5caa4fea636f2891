#pragma once

// The in-window overlay of the root application: entries drawn above the navigator and
// every route and dialog in it. Entries are child widgets of the host, kept in z-order
// (last = top); the overlay does not own them, their inserter does.
//
// Threads: main thread. entriesChanged() after every insert and remove.

#include <QList>
#include <QObject>
#include <QPointer>

class OverlayEntry;
class QWidget;

class AppOverlay : public QObject {
    Q_OBJECT
public:
    explicit AppOverlay(QWidget* host);
    ~AppOverlay() override;

    QWidget* host() const { return m_host; }

    // Puts entry on top (taking it out first if it is already in).
    void insert(OverlayEntry* entry);
    void remove(OverlayEntry* entry);
    // Takes entry out of overlay (when there still is one), deletes it later and clears the
    // holder: how a layer drops the entry it showed.
    static void discard(AppOverlay* overlay, QPointer<OverlayEntry>& entry);
    bool contains(const OverlayEntry* entry) const;
    // Bottom to top.
    QList<OverlayEntry*> entries() const;

    // Places every entry again and raises them in order above the host's other children.
    void relayout();

    // The nearest overlay at or above widget; nullptr when there is none.
    static AppOverlay* of(const QWidget* widget);

signals:
    void entriesChanged();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* m_host;
    QList<QPointer<OverlayEntry>> m_entries;
};
