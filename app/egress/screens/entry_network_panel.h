#pragma once

// The entry network panel: asks the service to look at the current network again and shows
// the entry pool's network hint. Compact (home page) it takes no space until there is a hint
// or a recheck outcome; in full (tools page) it is always there. It keeps no state of its
// own: hint, outcome and busy come from the entry pool and every change is shown at once.
//
// Keys: "entry_network_panel", "entry_network_status", "entry_network_result",
// "entry_network_recheck" (its label "entry_network_recheck_label"), "entry_network_dismiss".
//
// Threads: main thread.

#include <QPointer>
#include <QWidget>

class EntryPool;
class IconView;
class QPushButton;
class ProgressRing;
class RoundedBox;
class ThemedLabel;

class EntryNetworkPanel : public QWidget {
    Q_OBJECT
public:
    // pool: the process's entry pool unless a test hands in its own.
    explicit EntryNetworkPanel(bool compact, QWidget* parent = nullptr, EntryPool* pool = nullptr);

    bool compact() const { return m_compact; }
    // Room kept above the box; it goes with the panel when the panel takes no space.
    void setTopGap(int gap);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    EntryPool& m_pool;
    bool m_compact;
    RoundedBox* m_box = nullptr;
    ThemedLabel* m_title = nullptr;
    ThemedLabel* m_status = nullptr;
    ThemedLabel* m_result = nullptr;
    QPushButton* m_recheck = nullptr;
    IconView* m_recheckIcon = nullptr;
    ProgressRing* m_spinner = nullptr;
    ThemedLabel* m_recheckLabel = nullptr;
    QPushButton* m_dismiss = nullptr;
};
