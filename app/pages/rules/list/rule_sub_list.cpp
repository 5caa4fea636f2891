#include "app/pages/rules/list/rule_sub_list.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/pages/rules/list/airport_default_rules_card.h"
#include "app/pages/rules/list/rule_quota_card.h"
#include "app/pages/rules/list/rule_sub_row.h"
#include "app/presenters/back_interceptors.h"
#include "app/presenters/rules/rule_list_formats.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/routing_rules_apply.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/storage/settings_service.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

void logLine(const QString& what, const std::exception_ptr& error)
{
    appLog(QStringLiteral("[RuleSubList] ") + what + QStringLiteral(": ") + describeException(error));
}

// An info or error box of the page: an icon and a wrapped text in one tone.
QWidget* noticeBox(const QString& key, char32_t icon, QRgb AppColors::*tone, const QString& text, QWidget* parent)
{
    auto* box = new RoundedBox(parent);
    box->setObjectName(key);
    box->setRadius(12);
    box->setFill(role::atPercent(tone, 10));
    box->setBorder(role::atPercent(tone, 35));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    row->addWidget(new IconView(icon, 18, role::of(tone), box), 0, Qt::AlignTop);
    auto* label = new ThemedLabel(text, role::of(tone == &AppColors::danger ? &AppColors::danger : &AppColors::textPrimary), 13, 400, box);
    label->setObjectName(key + QStringLiteral("_text"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return box;
}

} // namespace

RuleSubList::RuleSubList(Dependencies deps, QWidget* parent)
    : QWidget(parent)
    , m_deps(std::move(deps))
{
    setObjectName(QStringLiteral("rule_sub_list"));
    if (!m_deps.tunnelConnected)
        m_deps.tunnelConnected = [] { return KilnCoreService::instance().connected(); };
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("rule_subscription_scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_layout->addWidget(m_scroll, 1);
    // The floating buttons' own strip below the list: a row's switch or delete button never
    // lies under them, however the list is scrolled.
    m_floatingBand = new QWidget(this);
    m_floatingBand->setObjectName(QStringLiteral("rule_subscription_floating_band"));
    m_layout->addWidget(m_floatingBand);

    m_floating = new QWidget(this);
    m_floating->setObjectName(QStringLiteral("rule_subscription_floating_buttons"));
    auto* stack = new QVBoxLayout(m_floating);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    m_importButton = new QPushButton(m_floating);
    m_importButton->setObjectName(QStringLiteral("rule_subscription_file_import"));
    connect(m_importButton, &QPushButton::clicked, this, &RuleSubList::importRuleFile);
    m_importSpinner = new ProgressRing(role::of(&AppColors::accent), 2.0, m_importButton);
    m_importSpinner->setObjectName(QStringLiteral("rule_subscription_import_progress"));
    m_importSpinner->setFixedSize(14, 14);
    m_importSpinner->move(10, 10);
    stack->addWidget(m_importButton);
    m_addButton = new QPushButton(AppLocalizations::of(this).addSubscription(), m_floating);
    m_addButton->setObjectName(QStringLiteral("rule_subscription_add"));
    connect(m_addButton, &QPushButton::clicked, this, &RuleSubList::addSubscription);
    stack->addWidget(m_addButton);
    applyButtonLook(m_importButton, ButtonLook::outlined);
    applyButtonLook(m_addButton, ButtonLook::filled);
    updateImportButton();

    // The service's own changes (uploads finished, replays) show without waiting for a flow.
    connect(&service(), &RuleSubscriptions::changed, this, [this] {
        if (!m_loading)
            rebuild();
    });
    rebuild();
    spawn(firstLoad(), QStringLiteral("rule list first load"));
}

RuleSubList::RuleSubList(QWidget* parent)
    : RuleSubList(Dependencies {}, parent)
{
}

RuleSubList::~RuleSubList()
{
    if (m_backHandlerId)
        backHandlers().remove(*m_backHandlerId);
}

RuleSubscriptions& RuleSubList::service() const
{
    return m_deps.service ? *m_deps.service : RuleSubscriptions::instance();
}

BackInterceptors& RuleSubList::backHandlers() const
{
    return m_deps.backHandlers ? *m_deps.backHandlers : BackInterceptors::instance();
}

QCoro::Task<void> RuleSubList::firstLoad()
{
    QPointer<RuleSubList> self(this);
    std::exception_ptr error;
    try {
        const Future<QList<RuleSubscriptionEntries>> loaded = service().refresh(true);
        co_await loaded;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logLine(QStringLiteral("initial load failed"), error);
        if (self)
            self->m_errorText = withTraceId(error, QStringLiteral("rule-subscription-initial-load"),
                AppLocalizations::of(this).ruleRefreshFailedRetry(), traceIdLabel());
    }
    if (!self)
        co_return;
    m_loading = false;
    rebuild();
}

RuleSubscriptionList RuleSubList::shownSubscriptions() const
{
    RuleSubscriptionList list = service().subscriptionsFor(service().currentScope());
    if (m_pendingOrder) {
        const QStringList& order = *m_pendingOrder;
        std::stable_sort(list.begin(), list.end(), [&order](const RuleSubscription& a, const RuleSubscription& b) {
            const qsizetype ia = order.indexOf(a.id), ib = order.indexOf(b.id);
            return (ia < 0 ? order.size() : ia) < (ib < 0 ? order.size() : ib);
        });
    }
    return list;
}

QStringList RuleSubList::shownIds() const
{
    QStringList ids;
    for (const RuleSubscription& s : shownSubscriptions())
        ids << s.id;
    return ids;
}

void RuleSubList::rebuild()
{
    if (m_openId) {
        showDetail();
        return;
    }
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    m_scroll->show();
    m_floating->setVisible(!m_loading);
    m_floatingBand->setVisible(!m_loading);
    const int scrolled = m_scroll->verticalScrollBar()->value();
    // Taken out first: a rebuild may run inside a signal of one of the old rows.
    if (QWidget* old = m_scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    m_rows.clear();
    m_scroll->setWidget(buildList());
    m_scroll->verticalScrollBar()->setValue(scrolled);
    updateImportButton();
    applyButtonLooksBelow(this);
    placeFloatingButtons();
}

QWidget* RuleSubList::buildList()
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("rule_subscription_content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(12);
    const AppLocalizations& l = AppLocalizations::of(this);
    if (m_loading) {
        auto* loading = new QWidget(content);
        loading->setObjectName(QStringLiteral("rule_subscription_loading"));
        auto* box = new QVBoxLayout(loading);
        auto* spinner = new ProgressRing(role::of(&AppColors::accent), 3.0, loading);
        spinner->setFixedSize(28, 28);
        box->addWidget(spinner, 0, Qt::AlignHCenter);
        box->addWidget(new ThemedLabel(l.loadingText(), role::of(&AppColors::textSecondary), 13, 400, loading), 0, Qt::AlignHCenter);
        column->addStretch(1);
        column->addWidget(loading);
        column->addStretch(1);
        return content;
    }
    const AppLocalizations& t = AppLocalizations::of(this);
    const RuleSubscriptionScope scope = service().currentScope();

    auto* toolbar = new QHBoxLayout;
    toolbar->addStretch(1);
    auto* refresh = new QPushButton(t.refresh(), content);
    refresh->setObjectName(QStringLiteral("rule_subscription_refresh"));
    refresh->setEnabled(!m_refreshing);
    connect(refresh, &QPushButton::clicked, this, &RuleSubList::refreshAll);
    toolbar->addWidget(refresh);
    column->addLayout(toolbar);

    if (const std::optional<RuleSubscriptionUsage> usage = service().usageFor(scope.airportId))
        column->addWidget(new RuleQuotaCard(*usage, content));
    SettingsService& settings = m_deps.settings ? *m_deps.settings : SettingsService::instance();
    if (settings.isGlobalRoute())
        column->addWidget(
            noticeBox(QStringLiteral("rule_global_mode_warning"), AppIcon::info, &AppColors::info, t.ruleGlobalModeNote(), content));
    if (m_errorText)
        column->addWidget(
            noticeBox(QStringLiteral("rule_subscription_error"), AppIcon::errorOutline, &AppColors::danger, *m_errorText, content));

    const RuleSubscriptionList groups = service().defaultGroupsOfCurrentAirport();
    if (!groups.isEmpty()) {
        QPointer<RuleSubList> self(this);
        AirportDefaultRulesCard::Inputs inputs;
        inputs.groups = groups;
        inputs.copyingKeys = m_copying;
        inputs.onOpen = [self](const RuleSubscription& g) {
            if (self)
                self->open(g.id);
        };
        inputs.onToggle = [self](const RuleSubscription& g, bool on) {
            if (self)
                self->toggle(g, on);
        };
        inputs.onCopy = [self](const RuleSubscription& g) {
            if (self)
                self->copyDefaultGroup(g);
        };
        column->addWidget(new AirportDefaultRulesCard(std::move(inputs), content));
    }

    const RuleSubscriptionList subscriptions = shownSubscriptions();
    if (subscriptions.isEmpty() && groups.isEmpty()) {
        auto* empty = new QWidget(content);
        empty->setObjectName(QStringLiteral("rule_subscription_empty"));
        auto* box = new QVBoxLayout(empty);
        box->setSpacing(10);
        box->addWidget(new IconView(AppIcon::routingRules, 56, role::of(&AppColors::textMuted), empty), 0, Qt::AlignHCenter);
        auto* title = new ThemedLabel(t.noRuleSubscriptionsYet(), role::of(&AppColors::textPrimary), 16, 600, empty);
        box->addWidget(title, 0, Qt::AlignHCenter);
        auto* hint = new ThemedLabel(t.noRuleSubscriptionsHint(), role::of(&AppColors::textSecondary), 13, 400, empty);
        hint->setObjectName(QStringLiteral("rule_subscription_empty_hint"));
        hint->setAlignment(Qt::AlignCenter);
        hint->setWordWrap(true);
        box->addWidget(hint);
        column->addWidget(empty);
    } else if (!subscriptions.isEmpty()) {
        if (!groups.isEmpty()) {
            auto* heading = new QHBoxLayout;
            heading->addWidget(new ThemedLabel(l.ruleSubscriptions(), role::of(&AppColors::textPrimary), 15, 700, content));
            heading->addStretch(1);
            auto* hint = new ThemedLabel(t.dragToReorderHint(), role::of(&AppColors::textMuted), 12, 400, content);
            hint->setObjectName(QStringLiteral("rule_subscription_drag_hint"));
            heading->addWidget(hint);
            column->addLayout(heading);
        }
        for (int i = 0; i < subscriptions.size(); ++i) {
            QWidget* row = buildRow(subscriptions.at(i), i);
            m_rows.append(row);
            column->addWidget(row);
        }
    }
    column->addStretch(1);
    // Room for the floating buttons below the last row.
    column->addSpacing(110);
    return content;
}

QWidget* RuleSubList::buildRow(const RuleSubscription& s, int index)
{
    QPointer<RuleSubList> self(this);
    RuleSubRow::Inputs in;
    in.subscription = s;
    if (RuleSubRow::isLocalFileGroup(s))
        in.syncState = service().draftSyncState(s.id);
    in.refreshed = m_refreshedMarks.value(s.id, false);
    in.copying = m_copying.contains(defaultGroupIdOf(s));
    const QString id = s.id;
    in.onOpen = [self, id] {
        if (self)
            self->open(id);
    };
    in.onToggle = [self, s](bool on) {
        if (self)
            self->toggle(s, on);
    };
    in.onDelete = [self, s] {
        if (self)
            self->remove(s);
    };
    in.onCopy = [self, s] {
        if (self)
            self->copyDefaultGroup(s);
    };
    in.onDragMove = [self](int y) {
        if (self)
            self->dragMoved(y);
    };
    in.onDragEnd = [self, index](int y) {
        if (self)
            self->dragEnded(index, y);
    };
    return new RuleSubRow(std::move(in), this);
}

void RuleSubList::dragMoved(int globalY)
{
    // Keeps the row under the pointer reachable in a long list.
    const int y = m_scroll->viewport()->mapFromGlobal(QPoint(0, globalY)).y();
    QScrollBar* bar = m_scroll->verticalScrollBar();
    if (y < 24)
        bar->setValue(bar->value() - 12);
    else if (y > m_scroll->viewport()->height() - 24)
        bar->setValue(bar->value() + 12);
}

void RuleSubList::dragEnded(int index, int globalY)
{
    // The drop position counts the rows whose middle lies above it, the dragged one included.
    int target = 0;
    for (QWidget* row : std::as_const(m_rows)) {
        const QRect r(row->mapToGlobal(QPoint(0, 0)), row->size());
        if (r.center().y() < globalY)
            ++target;
    }
    reorder(index, target);
}

void RuleSubList::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeFloatingButtons();
}

void RuleSubList::placeFloatingButtons()
{
    m_floating->adjustSize();
    m_floatingBand->setFixedHeight(m_floating->height() + kFloatingGapAbove + kFloatingGapBelow);
    m_floating->move(width() - m_floating->width() - 20, height() - m_floating->height() - kFloatingGapBelow);
    m_floating->raise();
}

void RuleSubList::updateImportButton()
{
    const AppLocalizations& t = AppLocalizations::of(this);
    m_importButton->setText(m_importing ? t.importingIndented() : t.importFile());
    m_importButton->setToolTip(t.importRulesFromFileTip());
    m_importButton->setEnabled(!m_importing);
    m_importSpinner->setVisible(m_importing);
}

// ---- routing reapply

QCoro::Task<void> RuleSubList::reapplyRouting()
{
    QPointer<RuleSubList> self(this);
    if (!m_deps.tunnelConnected())
        co_return;
    showInfoToast(this, AppLocalizations::of(this).reloadingLocalRules());
    RoutingRulesApply& routing = m_deps.routing ? *m_deps.routing : RoutingRulesApply::instance();
    const Future<RoutingRulesApplyOutcome> applied = routing.applyLocalRoutingRules();
    const RoutingRulesApplyOutcome outcome = co_await applied;
    if (!self)
        co_return;
    switch (outcome) {
    case RoutingRulesApplyOutcome::notConnected:
        showInfoToast(this, AppLocalizations::of(this).rulesSavedNextConnect());
        break;
    case RoutingRulesApplyOutcome::deferredUntilReconnect:
        showWarningToast(this, AppLocalizations::of(this).rulesSavedReconnect());
        break;
    case RoutingRulesApplyOutcome::applied:
        showSuccessToast(this, AppLocalizations::of(this).localRulesApplied());
        break;
    }
}

// ---- reorder and switches

void RuleSubList::reorder(int oldIndex, int newIndex)
{
    QStringList ids = shownIds();
    if (oldIndex < 0 || oldIndex >= ids.size() || newIndex < 0 || newIndex > ids.size())
        return;
    const QStringList before = ids;
    const QString id = ids.takeAt(oldIndex);
    ids.insert(oldIndex < newIndex ? newIndex - 1 : newIndex, id);
    if (ids == before)
        return;
    m_pendingOrder = ids;
    rebuild();
    spawn(reorderTask(ids), QStringLiteral("rule list reorder"));
}

QCoro::Task<void> RuleSubList::reorderTask(QStringList ids)
{
    QPointer<RuleSubList> self(this);
    std::exception_ptr error;
    try {
        const Future<void> saved = service().reorder(ids);
        co_await saved;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    m_pendingOrder.reset();
    if (error) {
        logLine(QStringLiteral("reorder failed"), error);
        showErrorToast(this, AppLocalizations::of(this).reorderNotSavedRetry());
        rebuild();
        co_return;
    }
    rebuild();
    co_await reapplyRouting();
}

void RuleSubList::toggle(const RuleSubscription& subscription, bool enabled)
{
    spawn(toggleTask(subscription, enabled), QStringLiteral("rule list toggle"));
}

QCoro::Task<void> RuleSubList::toggleTask(RuleSubscription subscription, bool enabled)
{
    QPointer<RuleSubList> self(this);
    std::exception_ptr error;
    try {
        if (subscription.source == RuleSubscriptionSource::airportDefault) {
            const Future<void> done = service().setDefaultGroupEnabled(enabled, defaultGroupIdOf(subscription));
            rebuild();
            co_await done;
        } else {
            const Future<RuleSubscription> done = service().setEnabled(enabled, subscription.id);
            rebuild();
            co_await done;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    rebuild();
    if (error) {
        logLine(QStringLiteral("toggle failed"), error);
        showErrorToast(this, AppLocalizations::of(this).toggleFailedRetry());
        co_return;
    }
    co_await reapplyRouting();
}
