#pragma once

// The scrolling list of the entries page. Only the rows in and near the viewport exist as
// widgets (a group can hold 200,000 rules); the rest is space. After the rows comes the
// footer: a spinner while a page loads, or the "load more" button while more pages exist.
//
// Threads: main thread.

#include "app/pages/rules/entries/rule_entry_row.h"

#include <QHash>
#include <QScrollArea>

#include <functional>
#include <vector>

class RuleEntryListView : public QScrollArea {
    Q_OBJECT
public:
    enum class Footer { none, spinner, loadMore };
    struct Callbacks {
        std::function<void(const RuleEntry&, RuleEntryAction)> onChangeAction;
        std::function<void(const RuleEntry&)> onDelete;
        std::function<Future<bool>(const RuleEntry&)> confirmDelete;
        std::function<void()> onLoadMore;
        // The list was scrolled to within 200 pixels of its end.
        std::function<void()> onNearEnd;
    };
    static constexpr int kSpacing = 6;
    static constexpr int kEndPadding = 96;
    static constexpr int kFooterHeight = 44;

    explicit RuleEntryListView(Callbacks callbacks, QWidget* parent = nullptr);

    void setEntries(RuleEntryList entries, Footer footer);
    const RuleEntryList& entries() const { return m_entries; }
    Footer footer() const { return m_footer; }
    // The row widget for key when it exists (it is in or near the viewport).
    RuleEntryRow* rowFor(const QString& key) const { return m_rows.value(key); }
    // Scrolls so that the row at index is in view.
    void scrollToIndex(qsizetype index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layoutRows();
    void checkNearEnd();

    Callbacks m_callbacks;
    QWidget* m_canvas;
    QWidget* m_footerWidget = nullptr;
    RuleEntryList m_entries;
    std::vector<int> m_tops;
    int m_contentHeight = 0;
    Footer m_footer = Footer::none;
    QHash<QString, RuleEntryRow*> m_rows;
};
