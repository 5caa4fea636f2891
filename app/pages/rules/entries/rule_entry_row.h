#pragma once

// One rule of a group on the entries page: the host, a note for rules the service keeps but
// never delivers, the action menu and the delete button. Swiping the row from its end towards
// its start deletes it too. Deletes are confirmed first; the row does no service work and
// reports through its callbacks.
//
// The row's object name is its key, "entry_" + action wire text + "_" + host: a changed action
// makes a new row.

#include "app/routing/rule_sets/rule_entry.h"
#include "app/runtime/future.h"

#include <QWidget>

#include <functional>

class QMenu;
class RoundedBox;

class RuleEntryRow : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        RuleEntry entry;
        std::function<void(RuleEntryAction)> onChangeAction;
        std::function<void()> onDelete;
        // The delete confirmation; true lets the row go.
        std::function<Future<bool>(const RuleEntry&)> confirmDelete;
    };
    static constexpr int kHeight = 52;
    static constexpr int kHeightWithNote = 100;

    explicit RuleEntryRow(Inputs inputs, QWidget* parent = nullptr);
    static QString keyFor(const RuleEntry& entry);
    static int heightFor(const RuleEntry& entry) { return entry.deliverable ? kHeight : kHeightWithNote; }

    const RuleEntry& entry() const { return m_inputs.entry; }
    QMenu* actionMenu() const { return m_menu; }
    // How far the row is pulled towards its start, in pixels.
    int swipeOffset() const { return m_offset; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void askToDelete();
    void placeCard();

    Inputs m_inputs;
    RoundedBox* m_card;
    QMenu* m_menu;
    bool m_pressed = false;
    bool m_asking = false;
    int m_pressX = 0;
    int m_offset = 0;
};
