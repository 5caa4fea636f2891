#include "app/pages/rules/entries/rule_entry_list_view.h"

#include "app/shell/kit/button_look.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/theme/app_colors.h"

#include <QPushButton>
#include <QScrollBar>

#include <algorithm>

namespace {
constexpr int kOverscan = 400;
}

RuleEntryListView::RuleEntryListView(Callbacks callbacks, QWidget* parent)
    : QScrollArea(parent)
    , m_callbacks(std::move(callbacks))
    , m_canvas(new QWidget)
{
    setObjectName(QStringLiteral("rule_entry_list"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(m_canvas);
}

void RuleEntryListView::setEntries(RuleEntryList entries, Footer footer)
{
    m_entries = std::move(entries);
    m_tops.resize(size_t(m_entries.size()));
    int top = 0;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        m_tops[size_t(i)] = top;
        top += RuleEntryRow::heightFor(m_entries[i]) + kSpacing;
    }
    const bool footerChanged = footer != m_footer;
    m_footer = footer;
    if (footerChanged && m_footerWidget) {
        delete m_footerWidget;
        m_footerWidget = nullptr;
    }
    if (!m_footerWidget && m_footer == Footer::spinner) {
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 2.0, m_canvas);
        ring->setObjectName(QStringLiteral("rule_entry_loading"));
        ring->setFixedSize(20, 20);
        m_footerWidget = ring;
    } else if (!m_footerWidget && m_footer == Footer::loadMore) {
        auto* more = new QPushButton(AppLocalizations::of(this).loadMoreOrRetry(), m_canvas);
        more->setObjectName(QStringLiteral("rule_entry_load_more"));
        more->setFlat(true);
        connect(more, &QPushButton::clicked, this, [this] {
            if (m_callbacks.onLoadMore)
                m_callbacks.onLoadMore();
        });
        m_footerWidget = more;
    }
    if (m_footerWidget)
        applyButtonLooksBelow(m_canvas);
    m_contentHeight = top + (m_footer == Footer::none ? 0 : kFooterHeight) + kEndPadding;
    layoutRows();
}

void RuleEntryListView::scrollToIndex(qsizetype index)
{
    if (index < 0 || index >= m_entries.size())
        return;
    verticalScrollBar()->setValue(m_tops[size_t(index)]);
    layoutRows();
}

void RuleEntryListView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    layoutRows();
}

void RuleEntryListView::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    layoutRows();
    checkNearEnd();
}

void RuleEntryListView::layoutRows()
{
    const int width = viewport()->width();
    m_canvas->resize(width, std::max(m_contentHeight, 1));
    const int viewTop = verticalScrollBar()->value();
    const int from = viewTop - kOverscan;
    const int to = viewTop + viewport()->height() + kOverscan;

    // The first row ending below from.
    const auto first = std::upper_bound(m_tops.begin(), m_tops.end(), from) - m_tops.begin();
    qsizetype start = std::max<qsizetype>(0, qsizetype(first) - 1);
    QHash<QString, RuleEntryRow*> kept;
    for (qsizetype i = start; i < m_entries.size() && m_tops[size_t(i)] <= to; ++i) {
        const RuleEntry& e = m_entries[i];
        const QString key = RuleEntryRow::keyFor(e);
        RuleEntryRow* row = m_rows.take(key);
        if (row && !(row->entry() == e)) {
            delete row;
            row = nullptr;
        }
        if (!row) {
            RuleEntryRow::Inputs in;
            in.entry = e;
            in.onChangeAction = [this, e](RuleEntryAction a) {
                if (m_callbacks.onChangeAction)
                    m_callbacks.onChangeAction(e, a);
            };
            in.onDelete = [this, e] {
                if (m_callbacks.onDelete)
                    m_callbacks.onDelete(e);
            };
            in.confirmDelete = m_callbacks.confirmDelete;
            row = new RuleEntryRow(std::move(in), m_canvas);
            row->show();
        }
        row->setGeometry(0, m_tops[size_t(i)], width, RuleEntryRow::heightFor(e));
        kept.insert(key, row);
    }
    // Out of the tree at once; deleted later, as the row may be in one of its own handlers.
    for (RuleEntryRow* gone : std::as_const(m_rows)) {
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    m_rows = std::move(kept);
    for (RuleEntryRow* row : std::as_const(m_rows))
        if (row->isHidden())
            row->show();
    if (m_footerWidget) {
        const int top = m_entries.isEmpty() ? 0 : m_tops.back() + RuleEntryRow::heightFor(m_entries.back()) + kSpacing;
        const QSize hint = m_footerWidget->sizeHint().expandedTo(QSize(20, 20));
        m_footerWidget->setGeometry((width - hint.width()) / 2, top + (kFooterHeight - hint.height()) / 2, hint.width(), hint.height());
        m_footerWidget->show();
    }
}

void RuleEntryListView::checkNearEnd()
{
    QScrollBar* bar = verticalScrollBar();
    if (bar->maximum() > 0 && bar->value() >= bar->maximum() - 200 && m_callbacks.onNearEnd)
        m_callbacks.onNearEnd();
}
