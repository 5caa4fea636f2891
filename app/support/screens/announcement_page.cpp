#include "app/support/screens/announcement_page.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/storage/session_cache.h"
#include "app/support/announcement_list_model.h"
#include "app/support/notice_store.h"
#include "app/support/screens/notice_card.h"
#include "app/support/screens/rich_content_view.h"

#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

AnnouncementPage::AnnouncementPage(Dependencies deps, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("announcement_page"));
    AnnouncementListModel::Dependencies modelDeps;
    modelDeps.store = deps.store ? deps.store : &NoticeStore::instance();
    modelDeps.cache = deps.cache ? deps.cache : &SessionCache::instance();
    const QPointer<AnnouncementPage> self(this);
    modelDeps.loadErrorText = [self](std::exception_ptr error) {
        const QString message = AppLocalizations::of(self).networkErrorTryLater();
        return withTraceId(error, QStringLiteral("announcement-list"), message, traceIdLabel());
    };
    modelDeps.console = [](const QString& line) { consolePrint(line); };
    m_model = new AnnouncementListModel(std::move(modelDeps), this);

    m_stack = new QStackedLayout(this);
    m_spinner = new QWidget(this);
    auto* spinnerLayout = new QVBoxLayout(m_spinner);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 4.0, m_spinner);
    ring->setObjectName(QStringLiteral("announcement_loading"));
    ring->setFixedSize(36, 36);
    spinnerLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_stack->addWidget(m_spinner);

    m_listPage = new QWidget(this);
    auto* listColumn = new QVBoxLayout(m_listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    m_scroll = new QScrollArea(m_listPage);
    m_scroll->setObjectName(QStringLiteral("announcement_list"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_cards = new QWidget(m_scroll);
    m_cards->setAutoFillBackground(false);
    m_cardColumn = new QVBoxLayout(m_cards);
    m_scroll->setWidget(m_cards);
    listColumn->addWidget(m_scroll);
    m_stack->addWidget(m_listPage);

    connect(m_model, &AnnouncementListModel::stateChanged, this, &AnnouncementPage::showState);
    connect(m_model, &QAbstractItemModel::modelReset, this, &AnnouncementPage::rebuildCards);
    connect(m_model, &QAbstractItemModel::dataChanged, this, &AnnouncementPage::updateSeen);
    showState();
    load();
}

void AnnouncementPage::load()
{
    spawn(m_model->load(), QStringLiteral("announcements load"));
}

void AnnouncementPage::showState()
{
    if (m_statePanel) {
        m_stack->removeWidget(m_statePanel);
        m_statePanel->deleteLater();
        m_statePanel = nullptr;
    }
    const AppLocalizations& l = AppLocalizations::of(this);
    const QPointer<AnnouncementPage> self(this);
    if (m_model->isLoading()) {
        m_stack->setCurrentWidget(m_spinner);
    } else if (m_model->errorText()) {
        StatePanel* panel = StatePanel::error(
            *m_model->errorText(), l.retry(),
            [self] {
                if (self)
                    self->load();
            },
            QStringLiteral("announcement_retry_button"), this);
        panel->setObjectName(QStringLiteral("announcement_error_state"));
        m_statePanel = panel;
    } else if (m_model->rowCount() > 0) {
        m_stack->setCurrentWidget(m_listPage);
    } else {
        StatePanel* panel = StatePanel::empty(
            l.noAnnouncements(), l.refresh(),
            [self] {
                if (self)
                    self->load();
            },
            AppIcon::inbox, QStringLiteral("announcement_refresh_button"), this);
        panel->setObjectName(QStringLiteral("announcement_empty_state"));
        m_statePanel = panel;
    }
    if (m_statePanel) {
        m_stack->addWidget(m_statePanel);
        m_stack->setCurrentWidget(m_statePanel);
    }
}

void AnnouncementPage::rebuildCards()
{
    while (QLayoutItem* item = m_cardColumn->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    const bool compact = isCompactWidth(this);
    m_builtCompact = compact;
    const QMargins padding = pagePadding(this);
    m_cardColumn->setContentsMargins(padding.left(), padding.top(), padding.right(), compact ? 100 : 24);
    m_cardColumn->setSpacing(0);
    auto* title
        = new ThemedLabel(AppLocalizations::of(this).announcement(), role::of(&AppColors::textPrimary), compact ? 20 : 24, 700, m_cards);
    title->setObjectName(QStringLiteral("announcement_title"));
    m_cardColumn->addWidget(title);
    m_cardColumn->addSpacing(compact ? 16 : 20);
    const QPointer<AnnouncementListModel> model(m_model);
    const QList<NoticeItem>& notices = m_model->notices();
    for (qsizetype i = 0; i < notices.size(); ++i) {
        auto* card = new NoticeCard(
            notices.at(i), m_model->isNew(notices.at(i)), compact,
            [model](qint64 id) {
                if (model)
                    model->markSeen(id);
            },
            m_cards);
        const QString number = QString::number(i + 1);
        card->setObjectName(QStringLiteral("announcement_notice_") + number);
        card->badge()->setObjectName(QStringLiteral("announcement_new_badge_") + number);
        if (card->body() && card->body()->browser())
            card->body()->browser()->setObjectName(QStringLiteral("announcement_notice_body_") + number);
        m_cardColumn->addWidget(card);
        m_cardColumn->addSpacing(compact ? 8 : 12);
    }
    m_cardColumn->addStretch(1);
}

void AnnouncementPage::updateSeen()
{
    const QList<NoticeItem>& notices = m_model->notices();
    for (NoticeCard* card : m_cards->findChildren<NoticeCard*>(QString(), Qt::FindDirectChildrenOnly)) {
        for (const NoticeItem& notice : notices) {
            if (notice.id == card->noticeId()) {
                card->setNew(m_model->isNew(notice));
                break;
            }
        }
    }
}

void AnnouncementPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_model->rowCount() > 0 && isCompactWidth(this) != m_builtCompact)
        rebuildCards();
}
