#include "app/support/screens/announcement_page.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/theme/app_fonts.h"
#include "app/storage/session_cache.h"
#include "app/support/announcement_list_model.h"
#include "app/support/notice_store.h"
#include "app/support/screens/notice_image_loader.h"
#include "app/support/screens/notice_list_view.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

enum ShownState { kLoadingState, kErrorState, kListState, kEmptyState };

} // namespace

AnnouncementPage::AnnouncementPage(Dependencies deps, QWidget* parent)
    : QWidget(parent)
    , m_images(deps.images ? deps.images : new NoticeImageLoader({}, nullptr, this))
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
    const AppLocalizations& l = AppLocalizations::of(this);

    m_stack = new QStackedLayout(this);
    m_spinner = new QWidget(this);
    auto* spinnerLayout = new QVBoxLayout(m_spinner);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 4.0, m_spinner);
    ring->setObjectName(QStringLiteral("announcement_loading"));
    ring->setFixedSize(36, 36);
    spinnerLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_stack->addWidget(m_spinner);

    m_listPage = new QWidget(this);
    m_listColumn = new QVBoxLayout(m_listPage);
    m_listColumn->setSpacing(0);
    m_header = new QWidget(m_listPage);
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    auto* title = new ThemedLabel(l.announcement(), role::of(&AppColors::textPrimary), 24, 700, m_header);
    title->setObjectName(QStringLiteral("announcement_title"));
    m_title = title;
    headerRow->addWidget(m_title, 1);
    m_refreshing = new ProgressRing(role::of(&AppColors::accent), 2.5, m_header);
    m_refreshing->setObjectName(QStringLiteral("announcement_refreshing"));
    m_refreshing->setFixedSize(20, 20);
    m_refreshing->hide();
    headerRow->addWidget(m_refreshing, 0, Qt::AlignVCenter);
    m_refreshButton = new QPushButton(l.refresh(), m_header);
    m_refreshButton->setObjectName(QStringLiteral("announcement_list_refresh_button"));
    m_refreshButton->setFlat(true);
    m_refreshButton->setFont(appFont(14, 600));
    applyButtonLook(m_refreshButton, ButtonLook::text);
    connect(m_refreshButton, &QPushButton::clicked, this, &AnnouncementPage::refresh);
    headerRow->addWidget(m_refreshButton, 0, Qt::AlignVCenter);
    m_listColumn->addWidget(m_header);
    m_titleGap = new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_listColumn->addSpacerItem(m_titleGap);
    m_list = new NoticeListView(m_model, m_images, m_listPage);
    m_listColumn->addWidget(m_list, 1);
    m_stack->addWidget(m_listPage);

    connect(m_model, &AnnouncementListModel::stateChanged, this, &AnnouncementPage::showState);
    connect(m_model, &AnnouncementListModel::busyChanged, this, &AnnouncementPage::showBusy);
    connect(m_model, &QAbstractItemModel::modelReset, this, &AnnouncementPage::showState);
    applyWidth();
    showState();
    load();
}

void AnnouncementPage::load()
{
    spawn(m_model->load(), QStringLiteral("announcements load"));
}

void AnnouncementPage::refresh()
{
    spawn(m_model->refresh(), QStringLiteral("announcements refresh"));
}

void AnnouncementPage::showBusy()
{
    const bool busy = m_model->isBusy();
    m_refreshing->setVisible(busy);
    m_refreshButton->setEnabled(!busy);
}

void AnnouncementPage::showState()
{
    const ShownState state = m_model->isLoading() ? kLoadingState
        : m_model->errorText()                    ? kErrorState
        : m_model->rowCount() > 0                 ? kListState
                                                  : kEmptyState;
    // The panels are built once per state, not at every change the model reports.
    if (state == m_shownState && state != kErrorState)
        return;
    m_shownState = state;
    if (m_statePanel) {
        m_stack->removeWidget(m_statePanel);
        m_statePanel->deleteLater();
        m_statePanel = nullptr;
    }
    const AppLocalizations& l = AppLocalizations::of(this);
    const QPointer<AnnouncementPage> self(this);
    switch (state) {
    case kLoadingState:
        m_stack->setCurrentWidget(m_spinner);
        return;
    case kListState:
        m_stack->setCurrentWidget(m_listPage);
        return;
    case kErrorState: {
        StatePanel* panel = StatePanel::error(
            *m_model->errorText(), l.retry(),
            [self] {
                if (self)
                    self->load();
            },
            QStringLiteral("announcement_retry_button"), this);
        panel->setObjectName(QStringLiteral("announcement_error_state"));
        m_statePanel = panel;
        break;
    }
    case kEmptyState: {
        StatePanel* panel = StatePanel::empty(
            l.noAnnouncements(), l.refresh(),
            [self] {
                if (self)
                    self->load();
            },
            AppIcon::inbox, QStringLiteral("announcement_refresh_button"), this);
        panel->setObjectName(QStringLiteral("announcement_empty_state"));
        m_statePanel = panel;
        break;
    }
    }
    m_stack->addWidget(m_statePanel);
    m_stack->setCurrentWidget(m_statePanel);
}

void AnnouncementPage::applyWidth()
{
    const bool compact = isCompactWidth(this);
    const QMargins padding = pagePadding(this);
    const int look = int(compact) | (padding.left() << 1);
    if (look == m_builtLook)
        return;
    m_builtLook = look;
    // The list runs to the page's edges (its scroll bar there); the cards keep the padding.
    m_listColumn->setContentsMargins(0, padding.top(), 0, 0);
    m_header->setContentsMargins(padding.left(), 0, padding.right(), 0);
    m_title->setFont(appFont(compact ? 20 : 24, 700));
    m_titleGap->changeSize(0, compact ? 16 : 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_listColumn->invalidate();
    m_list->setLook(compact, padding.left(), compact ? 100 : 24);
}

void AnnouncementPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    applyWidth();
}
