#include "app/pages/rules/detail/rule_sub_detail.h"

#include "app/log/secure_logger.h"
#include "app/pages/rules/entries/rule_sub_editor.h"
#include "app/pages/rules/texts/rule_texts.h"
#include "app/presenters/back_interceptors.h"
#include "app/presenters/rules/rule_detail_formats.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/subpage_header.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/navigator.h"
#include "app/storage/settings_service.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

void log(const QString& line)
{
    appLog(QStringLiteral("[RuleSubDetail] ") + line);
}

QString errorText(const std::exception_ptr& error)
{
    return ruleErrorText(error);
}

QString actionLabel(RuleSubscriptionAction action)
{
    switch (action) {
    case RuleSubscriptionAction::proxy:
        return AppLocalizations::of().ruleActionProxyWire();
    case RuleSubscriptionAction::reject:
        return AppLocalizations::of().ruleActionRejectWire();
    case RuleSubscriptionAction::direct:
        break;
    }
    return AppLocalizations::of().ruleActionDirectWire();
}

// Formats whose rules mostly carry no action of their own show the default action always.
bool showsDefaultActionAlways(RuleSubscriptionFormat format)
{
    switch (format) {
    case RuleSubscriptionFormat::clashProvider:
    case RuleSubscriptionFormat::v2rayPlaintext:
    case RuleSubscriptionFormat::domainList:
    case RuleSubscriptionFormat::unknown:
        return true;
    default:
        return false;
    }
}

QFont monospace()
{
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

QWidget* box(const QString& key, const QString& title, const QString& text, ColorRole tone)
{
    auto* frame = new QWidget;
    frame->setObjectName(key);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 10, 12, 10);
    if (!title.isEmpty()) {
        auto* head = new ThemedLabel(title, tone, 14, 700);
        head->setObjectName(key + QStringLiteral("_title"));
        column->addWidget(head);
    }
    auto* body = new ThemedLabel(text, tone, 13);
    body->setObjectName(key + QStringLiteral("_text"));
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(body);
    return frame;
}

} // namespace

RuleSubDetail::RuleSubDetail(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_outer(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("rule_sub_detail"));
    m_outer->setContentsMargins(0, 0, 0, 0);
    connect(&RuleSubscriptions::instance(), &RuleSubscriptions::changed, this, [this] {
        if (!m_showingEntries)
            redraw();
    });
    redraw();
}

RuleSubDetail::~RuleSubDetail()
{
    if (m_backHandler)
        BackInterceptors::instance().remove(m_backHandler);
}

void RuleSubDetail::redraw()
{
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    auto* page = new QVBoxLayout(m_content);
    page->setContentsMargins(0, 0, 0, 0);
    m_outer->addWidget(m_content);

    const std::optional<RuleSubscription> found = RuleSubscriptions::instance().findForDetail(m_inputs.subscriptionId);
    if (!m_inputs.embedded) {
        auto* header
            = new SubpageHeader(found ? found->name : AppLocalizations::of(this).ruleSubscriptionDetails(), [this] { closePage(); });
        header->setObjectName(QStringLiteral("rule_detail_header"));
        page->addWidget(header);
    }
    if (!found) {
        auto* missing = new ThemedLabel(AppLocalizations::of(this).ruleSubscriptionGone(), role::of(&AppColors::textSecondary), 14);
        missing->setObjectName(QStringLiteral("rule_detail_missing"));
        missing->setAlignment(Qt::AlignCenter);
        page->addWidget(missing, 1);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("rule_detail_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(12);
    buildBody(column, *found);
    column->addStretch(1);
    applyButtonLooksBelow(body);
    scroll->setWidget(body);
    page->addWidget(scroll, 1);
}

void RuleSubDetail::buildBody(QVBoxLayout* column, const RuleSubscription& s)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    if (SettingsService::instance().isGlobalRoute())
        column->addWidget(
            box(QStringLiteral("rule_detail_global_warning"), {}, l10n.ruleDetailGlobalModeNote(), role::of(&AppColors::warning)));
    if (s.localStatus)
        column->addWidget(box(QStringLiteral("rule_detail_local_error"), l10n.ruleLocalParseFailed(),
            ruleLocalStatusText(l10n, *s.localStatus), role::of(&AppColors::danger)));
    if (s.lastError)
        column->addWidget(
            box(QStringLiteral("rule_detail_last_error"), l10n.ruleLastRefreshFailed(), *s.lastError, role::of(&AppColors::danger)));

    // The label/value rows.
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("rule_detail_card"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(12, 8, 12, 8);
    auto addRow = [this, rows](const QString& key, const QString& label, const QString& value, bool mono = false,
                      std::optional<QString> copyValue = std::nullopt) {
        auto* row = new QWidget;
        row->setObjectName(key);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* name = new ThemedLabel(label, role::of(&AppColors::textSecondary), 13);
        name->setObjectName(key + QStringLiteral("_label"));
        name->setFixedWidth(84);
        line->addWidget(name, 0, Qt::AlignTop);
        auto* text = new ThemedLabel(value, role::of(&AppColors::textPrimary), 13);
        text->setObjectName(key + QStringLiteral("_value"));
        text->setWordWrap(true);
        text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (mono)
            text->setFont(monospace());
        line->addWidget(text, 1);
        if (copyValue) {
            auto* copy = new QPushButton(AppLocalizations::of(this).copyAction());
            copy->setObjectName(key + QStringLiteral("_copy"));
            copy->setFlat(true);
            const QString whole = *copyValue;
            connect(copy, &QPushButton::clicked, this, [this, whole] {
                QGuiApplication::clipboard()->setText(whole);
                showSuccessToast(this, AppLocalizations::of(this).copiedShort());
            });
            line->addWidget(copy, 0, Qt::AlignTop);
        }
        rows->addWidget(row);
    };

    if (!s.url.isEmpty())
        addRow(QStringLiteral("rule_detail_url"), QStringLiteral("URL"), s.url, true, s.url);
    else
        addRow(QStringLiteral("rule_detail_type"), l10n.ruleDetailType(), l10n.airportDefaultRuleGroup());

    const RuleActionBreakdown& b = s.actionBreakdown;
    const bool anyUnspecified = b.unspecified > 0;
    if (showsDefaultActionAlways(s.format) || anyUnspecified) {
        QString value = actionLabel(s.defaultAction);
        if (anyUnspecified && b.direct + b.proxy + b.block > 0)
            value += l10n.ruleDetailOnlyUnspecified(b.unspecified);
        addRow(QStringLiteral("rule_detail_default_action"), l10n.ruleDetailDefaultAction(), value);
    }
    addRow(QStringLiteral("rule_detail_priority"), l10n.ruleDetailPriority(),
        s.priority < 1 ? l10n.ruleDetailUnsorted() : l10n.ruleDetailPriorityRank(s.priority));
    addRow(QStringLiteral("rule_detail_state"), l10n.ruleDetailState(), s.enabled ? l10n.enabledState() : l10n.disabledState());

    QString count = l10n.ruleEntryCount(formatCompactCount(s.localEntryCount.value_or(s.entryCount)));
    if (s.localEntryCount && *s.localEntryCount != s.entryCount)
        count += l10n.ruleDetailCloudCount(formatCompactCount(s.entryCount));
    if (s.truncated)
        count += l10n.ruleDetailTruncated();
    addRow(QStringLiteral("rule_detail_entry_count"), l10n.ruleDetailEntryCount(), count);
    if (s.undeliverableEntries > 0)
        addRow(QStringLiteral("rule_detail_effective"), l10n.ruleDetailEffective(),
            l10n.ruleDetailEffectiveCount(formatCompactCount(s.effectiveEntryCount()), formatCompactCount(s.undeliverableEntries)));
    if (s.sizeBytes > 0)
        addRow(QStringLiteral("rule_detail_blob_size"), l10n.ruleDetailBlobSize(), formatRuleSize(s.sizeBytes));
    // A digest of zeros stands for none.
    if (!s.sha256.isEmpty() && s.sha256 != QString(s.sha256.size(), QLatin1Char('0')))
        addRow(QStringLiteral("rule_detail_sha256"), QStringLiteral("SHA-256"), s.sha256.left(16) + QStringLiteral("…"), true, s.sha256);
    if (s.updatedAt > 0)
        addRow(QStringLiteral("rule_detail_updated_at"), l10n.ruleDetailUpdatedAt(), formatRuleTime(s.updatedAt));
    if (s.nextRefreshAt)
        addRow(QStringLiteral("rule_detail_next_refresh"), l10n.ruleDetailNextRefresh(), formatRuleTime(*s.nextRefreshAt));
    if (s.source == RuleSubscriptionSource::userManaged)
        addRow(QStringLiteral("rule_detail_source"), l10n.ruleDetailSource(),
            s.forkedAt ? l10n.ruleDetailUserManagedForked(formatRuleTime(*s.forkedAt)) : l10n.ruleDetailUserManaged());
    else if (s.source == RuleSubscriptionSource::airportDefault)
        addRow(QStringLiteral("rule_detail_source"), l10n.ruleDetailSource(), l10n.ruleDetailAirportDefaultSource());
    column->addWidget(card);

    // The counts by action.
    const bool editable = s.canEdit();
    if (s.localEntryCount && *s.localEntryCount != s.entryCount) {
        const int sum = b.total();
        QString note = l10n.ruleDetailCloudCopyNote(formatCompactCount(sum));
        if (*s.localEntryCount - sum >= 1)
            note += l10n.ruleDetailLocalOnlyNote(formatCompactCount(*s.localEntryCount - sum));
        auto* scope = new ThemedLabel(note, role::of(&AppColors::textSecondary), 12);
        scope->setObjectName(QStringLiteral("rule_detail_bucket_scope_note"));
        scope->setWordWrap(true);
        column->addWidget(scope);
    }
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(8);
    struct Tile {
        const char* key;
        QString label;
        int count;
        std::optional<RuleEntryAction> action;
    };
    QList<Tile> shown = { { "rule_detail_tile_direct", l10n.ruleCategoryDirect(), b.direct, RuleEntryAction::direct },
        { "rule_detail_tile_proxy", l10n.ruleCategoryProxy(), b.proxy, RuleEntryAction::proxy },
        { "rule_detail_tile_block", l10n.ruleActionBlockShort(), b.block, RuleEntryAction::block } };
    if (b.unspecified > 0)
        shown.append({ "rule_detail_tile_unspecified", l10n.ruleActionUnspecified(), b.unspecified, std::nullopt });
    for (const Tile& t : shown) {
        QString text = formatCompactCount(t.count) + QLatin1Char('\n') + t.label;
        auto* tile = new QPushButton(editable && t.action ? text + QStringLiteral(" ›") : text);
        tile->setObjectName(QString::fromLatin1(t.key));
        tile->setFlat(true);
        tile->setEnabled(editable && t.action.has_value());
        if (editable && t.action) {
            const RuleEntryAction action = *t.action;
            connect(tile, &QPushButton::clicked, this, [this, action] { openEntries(action); });
        }
        tiles->addWidget(tile, 1);
    }
    column->addLayout(tiles);

    // The actions that fit the record.
    const bool airportDefault = s.source == RuleSubscriptionSource::airportDefault;
    if (editable) {
        auto* edit = new QPushButton(l10n.editRules());
        edit->setObjectName(QStringLiteral("rule_detail_edit"));
        connect(edit, &QPushButton::clicked, this, [this] { openEntries(std::nullopt); });
        column->addWidget(edit);
    } else if (s.canCopy()) {
        const QString idle = airportDefault ? l10n.copyAndEdit() : l10n.convertToEditable();
        const QString busy = airportDefault ? l10n.copyingEllipsis() : l10n.convertingToEditable();
        auto* convert = new QPushButton(m_converting ? busy : idle);
        convert->setObjectName(QStringLiteral("rule_detail_convert"));
        convert->setEnabled(!m_converting);
        const RuleSubscription record = s;
        connect(
            convert, &QPushButton::clicked, this, [this, record] { spawn(convertFlow(record), QStringLiteral("rule detail convert")); });
        column->addWidget(convert);
    }
    if (!airportDefault) {
        auto* actions = new QWidget;
        actions->setObjectName(QStringLiteral("rule_detail_actions"));
        auto* line = new QHBoxLayout(actions);
        line->setContentsMargins(0, 0, 0, 0);
        auto* refresh = new QPushButton(m_refreshing ? l10n.refreshingEllipsis() : l10n.refreshNow());
        refresh->setObjectName(QStringLiteral("rule_detail_refresh"));
        refresh->setEnabled(s.source == RuleSubscriptionSource::upstream && !m_refreshing);
        const QString id = s.id;
        connect(refresh, &QPushButton::clicked, this, [this, id] { spawn(refreshFlow(id), QStringLiteral("rule detail refresh")); });
        line->addWidget(refresh);
        auto* remove = new QPushButton(l10n.deleteAction());
        remove->setObjectName(QStringLiteral("rule_detail_delete"));
        remove->setEnabled(s.canDelete());
        applyButtonLook(remove, ButtonLook::danger);
        const RuleSubscription record = s;
        connect(remove, &QPushButton::clicked, this, [this, record] { spawn(deleteFlow(record), QStringLiteral("rule detail delete")); });
        line->addWidget(remove);
        column->addWidget(actions);
    }
}

void RuleSubDetail::openEntries(std::optional<RuleEntryAction> filter)
{
    const std::optional<RuleSubscription> found = RuleSubscriptions::instance().findForDetail(m_inputs.subscriptionId);
    if (!found)
        return;
    QPointer<RuleSubDetail> self(this);
    auto changed = [self] {
        if (!self)
            return;
        if (self->m_inputs.onChanged)
            self->m_inputs.onChanged();
        if (!self->m_showingEntries)
            self->redraw();
    };
    if (!m_inputs.embedded) {
        Navigator* navigator = Navigator::of(this);
        if (!navigator)
            return;
        auto* editor = new RuleSubEditor(RuleSubEditor::Inputs { *found, false, changed, filter });
        connect(editor, &QObject::destroyed, this, [self] {
            if (self)
                self->redraw();
        });
        navigator->push(editor);
        return;
    }
    m_showingEntries = true;
    m_filter = filter;
    if (m_content)
        m_content->hide();
    m_editor = new RuleSubEditor(RuleSubEditor::Inputs { *found, true, changed, filter }, this);
    m_outer->addWidget(m_editor);
    m_backHandler = BackInterceptors::instance().add([self] {
        if (!self || !self->m_showingEntries)
            return false;
        self->closeEntries();
        return true;
    });
}

void RuleSubDetail::closeEntries()
{
    m_showingEntries = false;
    m_filter.reset();
    if (m_backHandler) {
        BackInterceptors::instance().remove(m_backHandler);
        m_backHandler = 0;
    }
    if (m_editor) {
        m_editor->hide();
        m_editor->deleteLater();
    }
    redraw();
}

void RuleSubDetail::closePage()
{
    if (m_inputs.embedded) {
        if (m_inputs.onClose)
            m_inputs.onClose();
        return;
    }
    if (Navigator* navigator = Navigator::of(this))
        navigator->pop();
    else if (m_inputs.onClose)
        m_inputs.onClose();
}

QCoro::Task<void> RuleSubDetail::deleteFlow(RuleSubscription s)
{
    if (!s.canDelete())
        co_return;
    QPointer<RuleSubDetail> self(this);
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const Future<std::optional<bool>> asked = showConfirmDialog(this, l10n.deleteSubscriptionTitle(), l10n.deleteSubscriptionBody(s.name),
        AppIcon::warning, l10n.deleteAction(), l10n.cancel(), true);
    const std::optional<bool> confirmed = co_await asked;
    if (!self || confirmed != std::optional<bool>(true))
        co_return;
    std::exception_ptr failure;
    try {
        const Future<void> removed = RuleSubscriptions::instance().remove(s.id);
        co_await removed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log(QStringLiteral("delete failed: ") + errorText(failure));
        if (self)
            showErrorToast(this, AppLocalizations::of(this).deleteFailedRetry());
        co_return;
    }
    if (!self)
        co_return;
    if (m_inputs.onChanged)
        m_inputs.onChanged();
    if (!self)
        co_return;
    if (m_inputs.onRoutingChanged)
        m_inputs.onRoutingChanged();
    if (!self)
        co_return;
    showSuccessToast(this, AppLocalizations::of(this).deleted());
    closePage();
}

QCoro::Task<void> RuleSubDetail::refreshFlow(QString id)
{
    if (m_refreshing)
        co_return;
    QPointer<RuleSubDetail> self(this);
    m_refreshing = true;
    redraw();
    std::optional<RuleSubscriptionsRefreshed> refreshed;
    std::exception_ptr failure;
    try {
        const Future<RuleSubscriptionsRefreshed> asked = RuleSubscriptions::instance().refreshSubscriptions({ id });
        refreshed = co_await asked;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log(QStringLiteral("refresh failed: ") + errorText(failure));
    if (!self)
        co_return;
    if (failure)
        showErrorToast(this, AppLocalizations::of(this).ruleRefreshFailedRetry());
    else
        showSuccessToast(this,
            refreshed->wasUpdated.value(id) ? AppLocalizations::of(this).updatedToLatest() : AppLocalizations::of(this).alreadyLatest());
    m_refreshing = false;
    if (!m_showingEntries)
        redraw();
}

QCoro::Task<void> RuleSubDetail::convertFlow(RuleSubscription s)
{
    if (m_converting)
        co_return;
    QPointer<RuleSubDetail> self(this);
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const Future<std::optional<bool>> asked = showConfirmDialog(
        this, l10n.convertToEditableTitle(), l10n.convertToEditableBody(s.url), AppIcon::info, l10n.continueAction(), l10n.cancel());
    const std::optional<bool> confirmed = co_await asked;
    if (!self || confirmed != std::optional<bool>(true))
        co_return;
    m_converting = true;
    redraw();
    std::optional<RuleSubscription> result;
    std::exception_ptr failure;
    try {
        const bool airportDefault = s.source == RuleSubscriptionSource::airportDefault;
        const Future<RuleSubscription> forked = airportDefault ? RuleSubscriptions::instance().forkDefaultGroup(defaultGroupIdOf(s))
                                                               : RuleSubscriptions::instance().forkSubscription(s.id);
        result = co_await forked;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log(QStringLiteral("fork/convert failed: ") + errorText(failure));
    if (!self)
        co_return;
    m_converting = false;
    if (failure) {
        showErrorToast(this, AppLocalizations::of(this).conversionFailedRetry());
        redraw();
        co_return;
    }
    // A default group's copy is a new record: the page follows it.
    m_inputs.subscriptionId = result->id;
    redraw();
    const int fewer = s.entryCount - result->entryCount;
    if (fewer > 0)
        showWarningToast(this, AppLocalizations::of(this).convertedButFewer(fewer));
    else
        showSuccessToast(this, AppLocalizations::of(this).convertedToEditable());
}
