#include "app/telemetry/screens/connection_history_view.h"

#include "app/presenters/connection_history_texts.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/input_look.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/sheet_frame.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/screens/long_press_filter.h"

#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace {

constexpr int kCompactBelow = 600;

// A row or a card: a tap opens it; on a card, a drag towards the start past 40 % of its
// width removes it.
class HistoryItem : public QFrame {
public:
    HistoryItem(std::function<void()> onTap, std::function<void()> onSwipe, QWidget* parent)
        : QFrame(parent)
        , m_onTap(std::move(onTap))
        , m_onSwipe(std::move(onSwipe))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override { m_pressX = event->position().x(); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const double dx = event->position().x() - m_pressX;
        if (m_onSwipe && -dx > width() * 0.4)
            m_onSwipe();
        else if (std::abs(dx) < 8 && m_onTap)
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
    std::function<void()> m_onSwipe;
    double m_pressX = 0;
};

QLabel* label(const QString& text, QWidget* parent, const QString& key = {})
{
    // Node names come from the subscription: shown as written, never as markup.
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setWordWrap(true);
    if (!key.isEmpty())
        l->setObjectName(key);
    return l;
}

QString glyph(char32_t icon)
{
    const char32_t c = materialGlyphFor(icon);
    return QString::fromUcs4(&c, 1);
}

QPlainTextEdit* monospaceBox(const QString& text, const QString& key, QWidget* parent)
{
    auto* box = new QPlainTextEdit(text, parent);
    box->setObjectName(key);
    box->setReadOnly(true);
    box->setFont(QFont(QStringLiteral("Noto Sans Mono")));
    applyTextBoxLook(box);
    return box;
}

} // namespace

ConnectionHistoryView::ConnectionHistoryView(SettingsService& settings, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("connection_history_view"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    m_content = new QVBoxLayout(page);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    QPointer<ConnectionHistoryView> self(this);
    m_listener = m_settings.addListener([self] {
        if (self)
            self->rebuild();
    });
    rebuild();
}

ConnectionHistoryView::~ConnectionHistoryView()
{
    m_settings.removeListener(m_listener);
    // Closed on the next turn: the view may be going inside its navigator's own destructor,
    // which takes the route along (and the queued close with it).
    if (ModalRoute* route = m_detailRoute)
        QMetaObject::invokeMethod(
            route, [route] { route->close(); }, Qt::QueuedConnection);
}

void ConnectionHistoryView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool compact = event->size().width() < kCompactBelow;
    if (compact != m_compact) {
        m_compact = compact;
        rebuild();
    }
}

void ConnectionHistoryView::rebuild()
{
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    const AppLocalizations& t = AppLocalizations::of(this);
    const QList<ConnectionHistoryEntry> entries = m_settings.connectionHistory();

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(label(t.connectionHistory(), header, QStringLiteral("connection_history_title")), 1);
    if (!entries.isEmpty()) {
        auto* clear = new QPushButton(t.clearAll(), header);
        clear->setObjectName(QStringLiteral("connection_history_clear_all"));
        connect(clear, &QPushButton::clicked, this, &ConnectionHistoryView::confirmClear);
        headerRow->addWidget(clear);
    }
    m_content->addWidget(header);
    m_content->addWidget(label(t.usageLocalRecordsNote(), this, QStringLiteral("connection_history_subtitle")));

    if (entries.isEmpty()) {
        auto* card = new QFrame(this);
        card->setObjectName(QStringLiteral("connection_history_empty"));
        card->setAccessibleName(t.noLocalConnectionRecords());
        auto* column = new QVBoxLayout(card);
        auto* icon = label(glyph(AppIcon::inbox), card);
        icon->setFont(iconFont(32));
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        auto* text = label(t.noLocalConnectionRecords(), card);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(text);
        m_content->addWidget(card);
    } else {
        m_content->addWidget(m_compact ? buildCards(entries) : buildTable(entries));
    }
    // The compact page leaves room at its end for the bottom navigation.
    m_content->addSpacing(m_compact ? 96 : 16);
    m_content->addStretch(1);
    applyButtonLooksBelow(this);
}

QWidget* ConnectionHistoryView::buildTable(const QList<ConnectionHistoryEntry>& entries)
{
    const AppLocalizations& t = AppLocalizations::of(this);
    auto* table = new QFrame(this);
    table->setObjectName(QStringLiteral("connection_history_desktop_table"));
    auto* column = new QVBoxLayout(table);
    auto addRow = [&](QWidget* row, const QStringList& cells, bool header) {
        auto* grid = new QHBoxLayout(row);
        const int weights[] = { 2, 3, 2, 2 };
        for (int i = 0; i < cells.size(); ++i) {
            QLabel* cell = label(cells[i], row);
            // Widths from the weights alone, so every row cuts its columns at the same places;
            // the alignment is fixed to the reading side, since a date or a size is left-to-right
            // text that would otherwise sit at the left of an Arabic cell.
            cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            cell->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
            if (i == 1 && !header)
                cell->setObjectName(QStringLiteral("connection_history_row_node"));
            grid->addWidget(cell, weights[i]);
        }
        column->addWidget(row);
    };
    addRow(new QWidget(table), { t.date(), t.node(), t.upload(), t.download() }, true);
    for (int i = 0; i < entries.size(); ++i) {
        const ConnectionHistoryEntry& e = entries[i];
        // A hairline in the theme's border colour; a frame line would draw the system palette.
        auto* separator = new RoundedBox(table);
        separator->setFill(role::of(&AppColors::border));
        separator->setFixedHeight(1);
        column->addWidget(separator);
        auto* row = new HistoryItem([this, i] { openDetail(i); }, {}, table);
        row->setObjectName(QStringLiteral("connection_history_row_") + QString::number(i));
        addRow(row,
            { ConnectionHistoryTexts::dateText(e), e.nodeName, ConnectionHistoryTexts::sizeText(e.uploadMb),
                ConnectionHistoryTexts::sizeText(e.downloadMb) },
            false);
    }
    return table;
}

QWidget* ConnectionHistoryView::buildCards(const QList<ConnectionHistoryEntry>& entries)
{
    const AppLocalizations& t = AppLocalizations::of(this);
    auto* list = new QWidget(this);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < entries.size(); ++i) {
        const ConnectionHistoryEntry& e = entries[i];
        auto* swipe = new HistoryItem([this, i] { openDetail(i); }, [this, i] { removeAt(i); }, list);
        swipe->setObjectName(QString::number(e.endedAt.toMSecsSinceEpoch()) + QLatin1Char('_') + QString::number(i));
        auto* swipeLayout = new QVBoxLayout(swipe);
        swipeLayout->setContentsMargins(0, 0, 0, 0);
        auto* card = new QFrame(swipe);
        card->setAttribute(Qt::WA_TransparentForMouseEvents);
        card->setObjectName(QStringLiteral("connection_history_mobile_card_") + e.nodeName);
        auto* body = new QVBoxLayout(card);
        QLabel* node = label(e.nodeName, card);
        node->setMaximumHeight(node->fontMetrics().lineSpacing() * 2 + 4);
        body->addWidget(node);
        body->addWidget(label(t.date() + QStringLiteral(": ") + ConnectionHistoryTexts::dateText(e), card));
        auto* sizes = new QHBoxLayout;
        sizes->addWidget(label(t.upload() + QStringLiteral(": ") + ConnectionHistoryTexts::sizeText(e.uploadMb), card));
        sizes->addWidget(label(t.download() + QStringLiteral(": ") + ConnectionHistoryTexts::sizeText(e.downloadMb), card));
        body->addLayout(sizes);
        if (e.durationSeconds > 0)
            body->addWidget(label(t.duration() + QStringLiteral(": ") + ConnectionHistoryTexts::durationText(e.durationSeconds), card,
                QStringLiteral("connection_history_card_duration")));
        QLabel* chevron = label(glyph(AppIcon::expandMore), card);
        chevron->setFont(iconFont(20));
        body->addWidget(chevron);
        swipeLayout->addWidget(card);
        column->addWidget(swipe);
    }
    return list;
}

void ConnectionHistoryView::removeAt(int index)
{
    spawn(m_settings.removeConnectionHistoryAt(index), QStringLiteral("remove connection history entry"));
}

void ConnectionHistoryView::confirmClear()
{
    const AppLocalizations& t = AppLocalizations::of(this);
    Future<std::optional<bool>> answer
        = showConfirmDialog(this, t.clearAll(), t.confirmClearHistory(), AppIcon::warning, t.confirm(), t.cancel(), true);
    QPointer<ConnectionHistoryView> self(this);
    answer.onReady([self, answer] {
        if (self && !answer.hasError() && answer.result().value_or(false))
            spawn(self->m_settings.clearConnectionHistory(), QStringLiteral("clear connection history"));
    });
}

void ConnectionHistoryView::copyText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    showSuccessToast(this, AppLocalizations::of(this).copiedToClipboard());
}

void ConnectionHistoryView::openDetail(int index)
{
    const QList<ConnectionHistoryEntry> entries = m_settings.connectionHistory();
    if (index < 0 || index >= entries.size())
        return;
    const ConnectionHistoryEntry e = entries[index];
    const AppLocalizations& t = AppLocalizations::of(this);
    if (m_detailRoute)
        m_detailRoute->close();
    // The kit's sheet in a compact window, the kit's dialog otherwise.
    auto* detail = new QWidget;
    detail->setObjectName(
        m_compact ? QStringLiteral("connection_history_detail_sheet") : QStringLiteral("connection_history_detail_dialog"));
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->addWidget(label(t.node(), detail), 1);
    auto* copy = new QPushButton(glyph(AppIcon::copy), detail);
    copy->setFont(iconFont(20));
    copy->setObjectName(QStringLiteral("connection_history_detail_copy"));
    const QString full = ConnectionHistoryTexts::fullText(e);
    connect(copy, &QPushButton::clicked, this, [this, full] { copyText(full); });
    header->addWidget(copy);
    auto* close = new QPushButton(glyph(AppIcon::close), detail);
    close->setFont(iconFont(20));
    close->setObjectName(QStringLiteral("connection_history_detail_close"));
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_detailRoute)
            m_detailRoute->close();
    });
    header->addWidget(close);
    column->addLayout(header);

    auto* rows = new QGridLayout;
    int r = 0;
    auto addRow = [&](const QString& name, const QString& value, bool mono = false) {
        rows->addWidget(label(name, detail), r, 0);
        QLabel* v = label(value, detail, QStringLiteral("connection_history_detail_") + QString::number(r));
        if (mono)
            v->setFont(QFont(QStringLiteral("Noto Sans Mono")));
        rows->addWidget(v, r++, 1);
    };
    addRow(t.node(), e.nodeName);
    addRow(t.date(), ConnectionHistoryTexts::dateText(e));
    if (e.server)
        addRow(t.server(), ConnectionHistoryTexts::serverText(e), true);
    if (e.protocol)
        addRow(t.protocol(), *e.protocol);
    if (e.network)
        addRow(t.transport(), *e.network);
    if (e.durationSeconds > 0)
        addRow(t.duration(), ConnectionHistoryTexts::durationText(e.durationSeconds));
    addRow(t.upload(), ConnectionHistoryTexts::sizeText(e.uploadMb));
    addRow(t.download(), ConnectionHistoryTexts::sizeText(e.downloadMb));
    addRow(t.total(), ConnectionHistoryTexts::sizeText(e.uploadMb + e.downloadMb));
    column->addLayout(rows);

    column->addWidget(label(t.connectionLog(), detail));
    // A long press on a log box copies its text, as the copy buttons do.
    const QString sessionLog = ConnectionHistoryTexts::sessionLogText(e);
    QPlainTextEdit* logBox = monospaceBox(sessionLog, QStringLiteral("connection_history_session_log"), detail);
    LongPressFilter::install(logBox->viewport(), [this, sessionLog] { copyText(sessionLog); });
    column->addWidget(logBox);
    const QString domains = ConnectionHistoryTexts::accessedDomainsText(e);
    if (!domains.isEmpty()) {
        auto* domainsHeader = new QHBoxLayout;
        domainsHeader->addWidget(label(t.accessedDomains(), detail), 1);
        auto* copyDomains = new QPushButton(glyph(AppIcon::copy), detail);
        copyDomains->setFont(iconFont(20));
        copyDomains->setObjectName(QStringLiteral("connection_history_domains_copy"));
        connect(copyDomains, &QPushButton::clicked, this, [this, domains] { copyText(domains); });
        domainsHeader->addWidget(copyDomains);
        column->addLayout(domainsHeader);
        QPlainTextEdit* domainsBox = monospaceBox(domains, QStringLiteral("connection_history_accessed_domains"), detail);
        LongPressFilter::install(domainsBox->viewport(), [this, domains] { copyText(domains); });
        column->addWidget(domainsBox);
    }

    for (QPushButton* button : detail->findChildren<QPushButton*>())
        applyButtonLook(button, ButtonLook::text);
    m_detailRoute = m_compact ? showSheet(this, detail).route : showAppDialog(this, detail).route;
}
