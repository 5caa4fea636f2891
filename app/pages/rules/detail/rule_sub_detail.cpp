#include "app/pages/rules/detail/rule_sub_detail.h"

#include "app/log/secure_logger.h"
#include "app/pages/rules/entries/rule_sub_editor.h"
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
        return QStringLiteral("代理 (PROXY)");
    case RuleSubscriptionAction::reject:
        return QStringLiteral("拒绝 (REJECT)");
    case RuleSubscriptionAction::direct:
        break;
    }
    return QStringLiteral("直连 (DIRECT)");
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
        auto* header = new SubpageHeader(found ? found->name : QStringLiteral("订阅详情"), [this] { closePage(); });
        header->setObjectName(QStringLiteral("rule_detail_header"));
        page->addWidget(header);
    }
    if (!found) {
        auto* missing = new ThemedLabel(QStringLiteral("订阅不存在或已被删除"), role::of(&AppColors::textSecondary), 14);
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
    if (SettingsService::instance().isGlobalRoute())
        column->addWidget(box(QStringLiteral("rule_detail_global_warning"), {},
            QStringLiteral("当前为全局模式，此订阅中的直连/代理规则不会生效（拒绝规则仍生效）"), role::of(&AppColors::warning)));
    if (s.localStatus)
        column->addWidget(
            box(QStringLiteral("rule_detail_local_error"), QStringLiteral("本地解析失败"), *s.localStatus, role::of(&AppColors::danger)));
    if (s.lastError)
        column->addWidget(
            box(QStringLiteral("rule_detail_last_error"), QStringLiteral("上次刷新失败"), *s.lastError, role::of(&AppColors::danger)));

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
            auto* copy = new QPushButton(QStringLiteral("复制"));
            copy->setObjectName(key + QStringLiteral("_copy"));
            copy->setFlat(true);
            const QString whole = *copyValue;
            connect(copy, &QPushButton::clicked, this, [this, whole] {
                QGuiApplication::clipboard()->setText(whole);
                showSuccessToast(this, QStringLiteral("已复制"));
            });
            line->addWidget(copy, 0, Qt::AlignTop);
        }
        rows->addWidget(row);
    };

    if (!s.url.isEmpty())
        addRow(QStringLiteral("rule_detail_url"), QStringLiteral("URL"), s.url, true, s.url);
    else
        addRow(QStringLiteral("rule_detail_type"), QStringLiteral("类型"), QStringLiteral("机场默认规则组"));

    const RuleActionBreakdown& b = s.actionBreakdown;
    const bool anyUnspecified = b.unspecified > 0;
    if (showsDefaultActionAlways(s.format) || anyUnspecified) {
        QString value = actionLabel(s.defaultAction);
        if (anyUnspecified && b.direct + b.proxy + b.block > 0)
            value += QStringLiteral(" (仅覆盖 ") + QString::number(b.unspecified) + QStringLiteral(" 条无动作 entry)");
        addRow(QStringLiteral("rule_detail_default_action"), QStringLiteral("默认动作"), value);
    }
    addRow(QStringLiteral("rule_detail_priority"), QStringLiteral("优先级"),
        s.priority < 1 ? QStringLiteral("(未排序)")
                       : QStringLiteral("第 ") + QString::number(s.priority) + QStringLiteral(" 位 (靠上 = 冲突优先)"));
    addRow(QStringLiteral("rule_detail_state"), QStringLiteral("状态"), s.enabled ? QStringLiteral("已启用") : QStringLiteral("已停用"));

    QString count = formatCompactCount(s.localEntryCount.value_or(s.entryCount)) + QStringLiteral(" 条");
    if (s.localEntryCount && *s.localEntryCount != s.entryCount)
        count += QStringLiteral(" (云端 ") + formatCompactCount(s.entryCount) + QStringLiteral(" 条)");
    if (s.truncated)
        count += QStringLiteral(" (已截断到 200k 上限)");
    addRow(QStringLiteral("rule_detail_entry_count"), QStringLiteral("条目数"), count);
    if (s.undeliverableEntries > 0)
        addRow(QStringLiteral("rule_detail_effective"), QStringLiteral("实际生效"),
            formatCompactCount(s.effectiveEntryCount()) + QStringLiteral(" 条 (") + formatCompactCount(s.undeliverableEntries)
                + QStringLiteral(" 条未下发)"));
    if (s.sizeBytes > 0)
        addRow(QStringLiteral("rule_detail_blob_size"), QStringLiteral("blob 大小"), formatRuleSize(s.sizeBytes));
    // A digest of zeros stands for none.
    if (!s.sha256.isEmpty() && s.sha256 != QString(s.sha256.size(), QLatin1Char('0')))
        addRow(QStringLiteral("rule_detail_sha256"), QStringLiteral("SHA-256"), s.sha256.left(16) + QStringLiteral("…"), true, s.sha256);
    if (s.updatedAt > 0)
        addRow(QStringLiteral("rule_detail_updated_at"), QStringLiteral("最近更新"), formatRuleTime(s.updatedAt));
    if (s.nextRefreshAt)
        addRow(QStringLiteral("rule_detail_next_refresh"), QStringLiteral("下次刷新"), formatRuleTime(*s.nextRefreshAt));
    if (s.source == RuleSubscriptionSource::userManaged)
        addRow(QStringLiteral("rule_detail_source"), QStringLiteral("来源"),
            s.forkedAt ? QStringLiteral("用户托管 (") + formatRuleTime(*s.forkedAt) + QStringLiteral(" fork)")
                       : QStringLiteral("用户托管"));
    else if (s.source == RuleSubscriptionSource::airportDefault)
        addRow(QStringLiteral("rule_detail_source"), QStringLiteral("来源"), QStringLiteral("机场默认 · 不可删除"));
    column->addWidget(card);

    // The counts by action.
    const bool editable = s.canEdit();
    if (s.localEntryCount && *s.localEntryCount != s.entryCount) {
        const int sum = b.total();
        QString note = QStringLiteral("以下按云端副本统计（") + formatCompactCount(sum) + QStringLiteral(" 条）");
        if (*s.localEntryCount - sum >= 1)
            note += QStringLiteral("；另有 ") + formatCompactCount(*s.localEntryCount - sum) + QStringLiteral(" 条仅本机生效，不在其中");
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
    QList<Tile> shown = { { "rule_detail_tile_direct", QStringLiteral("直连"), b.direct, RuleEntryAction::direct },
        { "rule_detail_tile_proxy", QStringLiteral("代理"), b.proxy, RuleEntryAction::proxy },
        { "rule_detail_tile_block", QStringLiteral("拒绝"), b.block, RuleEntryAction::block } };
    if (b.unspecified > 0)
        shown.append({ "rule_detail_tile_unspecified", QStringLiteral("未指定"), b.unspecified, std::nullopt });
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
        auto* edit = new QPushButton(QStringLiteral("编辑规则"));
        edit->setObjectName(QStringLiteral("rule_detail_edit"));
        connect(edit, &QPushButton::clicked, this, [this] { openEntries(std::nullopt); });
        column->addWidget(edit);
    } else if (s.canCopy()) {
        const QString idle = airportDefault ? QStringLiteral("复制并修改") : QStringLiteral("转为可编辑");
        const QString busy = airportDefault ? QStringLiteral("复制中...") : QStringLiteral("转为可编辑中...");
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
        auto* refresh = new QPushButton(m_refreshing ? QStringLiteral("刷新中…") : QStringLiteral("立即刷新"));
        refresh->setObjectName(QStringLiteral("rule_detail_refresh"));
        refresh->setEnabled(s.source == RuleSubscriptionSource::upstream && !m_refreshing);
        const QString id = s.id;
        connect(refresh, &QPushButton::clicked, this, [this, id] { spawn(refreshFlow(id), QStringLiteral("rule detail refresh")); });
        line->addWidget(refresh);
        auto* remove = new QPushButton(QStringLiteral("删除"));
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
    const Future<std::optional<bool>> asked = showConfirmDialog(this, QStringLiteral("删除订阅?"),
        QStringLiteral("将删除 \"") + s.name + QStringLiteral("\"。\n\n此订阅在该机场下的所有设备上都会消失,无法恢复。"), AppIcon::warning,
        QStringLiteral("删除"), QStringLiteral("取消"), true);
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
            showErrorToast(this, zhOrEn(QStringLiteral("删除失败,请稍后重试"), QStringLiteral("Delete failed. Please retry.")));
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
    showSuccessToast(this, QStringLiteral("已删除"));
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
        showErrorToast(this, zhOrEn(QStringLiteral("刷新失败,请稍后重试"), QStringLiteral("Refresh failed. Please retry.")));
    else
        showSuccessToast(this, refreshed->wasUpdated.value(id) ? QStringLiteral("已更新到最新版本") : QStringLiteral("已是最新"));
    m_refreshing = false;
    if (!m_showingEntries)
        redraw();
}

QCoro::Task<void> RuleSubDetail::convertFlow(RuleSubscription s)
{
    if (m_converting)
        co_return;
    QPointer<RuleSubDetail> self(this);
    const Future<std::optional<bool>> asked = showConfirmDialog(this, QStringLiteral("转为可编辑订阅?"),
        QStringLiteral("修改将使本订阅脱离上游链接,从此由您自行维护,并在您的账户之间云端同步。\n\n\"") + s.url
            + QStringLiteral("\" 的更新将不再自动应用。\n\n若想恢复上游版本,可删除当前订阅后重新添加同一 URL。"),
        AppIcon::info, QStringLiteral("继续"), QStringLiteral("取消"));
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
        showErrorToast(this, zhOrEn(QStringLiteral("转换失败,请稍后重试"), QStringLiteral("Conversion failed. Please retry.")));
        redraw();
        co_return;
    }
    // A default group's copy is a new record: the page follows it.
    m_inputs.subscriptionId = result->id;
    redraw();
    const int fewer = s.entryCount - result->entryCount;
    if (fewer > 0)
        showWarningToast(this,
            QStringLiteral("已转为可编辑，但少 ") + QString::number(fewer)
                + QStringLiteral(" 条；请检查中间件是否保留 IP-CIDR/GeoIP 规则"));
    else
        showSuccessToast(this, QStringLiteral("已转为可编辑"));
}
