#include "app/pages/rules/dialogs/rule_sub_add_dialog.h"

#include "app/log/secure_logger.h"
#include "app/pages/rules/dialogs/rule_preview_views.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_count_format.h"
#include "app/routing/rule_sets/rule_subscription_user_message.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr int kDialogWidth = 460;
constexpr int kFrameMargins = 48; // the dialog frame's insets, both sides
constexpr int kNameLimit = 64;

void log(const QString& line)
{
    appLog(QStringLiteral("[RuleSubAddDialog] ") + line);
}

QWidget* bodyWidget(const QString& key, QWidget* parent)
{
    auto* body = new QWidget(parent);
    body->setObjectName(key);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return body;
}

QVBoxLayout* columnOf(QWidget* body)
{
    return static_cast<QVBoxLayout*>(body->layout());
}

ThemedLabel* paragraph(const QString& text, ColorRole color, int size, QWidget* parent)
{
    auto* label = new ThemedLabel(text, std::move(color), size, 400, parent);
    label->setWordWrap(true);
    return label;
}

// Bodies are rebuilt only from replies, never from a tap inside them, so their old content
// can go at once (keys then name only the current views).
void clearBody(QWidget* body)
{
    QLayoutItem* item = nullptr;
    while ((item = body->layout()->takeAt(0)) != nullptr) {
        delete item->widget();
        delete item;
    }
}

bool isRefusal(const std::exception_ptr& error, qint64 code)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionException& e) {
        return e.serviceCode() == code;
    } catch (...) {
        return false;
    }
}

} // namespace

Future<std::optional<RuleSubscription>> showRuleSubAddDialog(const QWidget* context)
{
    return RuleSubAddDialog::open(context, RuleSubscriptions::instance(), Clock::instance());
}

RuleSubAddDialog::RuleSubAddDialog(RuleSubscriptions& service, bool chinese, Clock& clock, QWidget* parent)
    : QWidget(parent)
    , m_service(service)
    , m_chinese(chinese)
    , m_clock(clock)
{
    setObjectName(QStringLiteral("rule_sub_add_dialog"));
    setFixedWidth(kDialogWidth - kFrameMargins);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    m_title = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 20, 700, this);
    m_title->setObjectName(QStringLiteral("rule_subscription_add_title"));
    column->addWidget(m_title);

    m_bodies = new QVBoxLayout;
    m_bodies->setSpacing(0);
    column->addLayout(m_bodies);

    m_formBody = bodyWidget(QStringLiteral("rule_subscription_form"), this);
    m_url = new ThemedTextField(text("URL (必须 https://)", "URL (must be https://)"), AppIcon::routingRules, false,
        QStringLiteral("rule_subscription_url"), nullptr, m_formBody);
    m_url->field()->setPlaceholderText(QStringLiteral("https://rules.example.org/lists/streaming.list"));
    m_url->field()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    columnOf(m_formBody)->addWidget(m_url);
    m_name = new ThemedTextField(text("名称", "Name"), AppIcon::info, false, QStringLiteral("rule_subscription_name"), nullptr, m_formBody);
    m_name->field()->setPlaceholderText(QStringLiteral("skyrunner China"));
    m_name->field()->setMaxLength(kNameLimit);
    columnOf(m_formBody)->addWidget(m_name);
    columnOf(m_formBody)
        ->addWidget(paragraph(text("云端会先解析 URL 并展示格式、规则数和动作分布,再让你确认。这一步通常需要 1-30 秒。",
                                  "The server parses the URL first and shows the format, entry count, and action "
                                  "breakdown before you confirm. This usually takes 1-30 seconds."),
            role::of(&AppColors::textSecondary), 13, m_formBody));
    connect(m_url->field(), &QLineEdit::textChanged, this, &RuleSubAddDialog::render);
    connect(m_name->field(), &QLineEdit::textChanged, this, &RuleSubAddDialog::render);

    auto progressBody = [this](const QString& key, const QString& line, const QString& second) {
        QWidget* body = bodyWidget(key, this);
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, body);
        ring->setFixedSize(36, 36);
        columnOf(body)->addWidget(ring, 0, Qt::AlignHCenter);
        auto* first = paragraph(line, role::of(&AppColors::textPrimary), 14, body);
        first->setAlignment(Qt::AlignCenter);
        columnOf(body)->addWidget(first);
        if (!second.isEmpty()) {
            auto* hint = paragraph(second, role::of(&AppColors::textSecondary), 12, body);
            hint->setAlignment(Qt::AlignCenter);
            columnOf(body)->addWidget(hint);
        }
        return body;
    };
    m_previewingBody = progressBody(QStringLiteral("rule_subscription_previewing"),
        text("云端正在拉取 + 解析规则源...", "Fetching and parsing the rule source..."),
        text("可以随时点击取消。", "You can cancel at any time."));
    m_submittingBody = progressBody(QStringLiteral("rule_subscription_submitting"),
        text("正在编码 + 上传 + 持久化...", "Encoding, uploading, and persisting..."), QString());
    m_previewBody = bodyWidget(QStringLiteral("rule_subscription_preview_result"), this);
    m_legacyBody = bodyWidget(QStringLiteral("rule_subscription_legacy_fallback"), this);

    m_completedBody = bodyWidget(QStringLiteral("rule_subscription_completed"), this);
    columnOf(m_completedBody)
        ->addWidget(new IconView(AppIcon::checkCircle, 56, role::of(&AppColors::success), m_completedBody), 0, Qt::AlignHCenter);
    m_completedText = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 15, 600, m_completedBody);
    m_completedText->setObjectName(QStringLiteral("rule_subscription_completed_text"));
    m_completedText->setAlignment(Qt::AlignCenter);
    columnOf(m_completedBody)->addWidget(m_completedText);

    m_failedBody = bodyWidget(QStringLiteral("rule_subscription_failed"), this);
    auto* errorRow = new QHBoxLayout;
    errorRow->setSpacing(8);
    errorRow->addWidget(new IconView(AppIcon::error, 22, role::of(&AppColors::danger), m_failedBody), 0, Qt::AlignTop);
    m_errorLabel = paragraph(QString(), role::of(&AppColors::danger), 14, m_failedBody);
    m_errorLabel->setObjectName(QStringLiteral("rule_subscription_error_text"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    errorRow->addWidget(m_errorLabel, 1);
    columnOf(m_failedBody)->addLayout(errorRow);
    auto* help
        = paragraph(text("常见原因:\n• URL 不是 HTTPS\n• URL 解析为内网 / loopback IP (安全策略拦截)\n• 上游服务器无响应或返回错误\n"
                         "• 规则集格式无法识别(支持 .list / Clash YAML / AutoProxy / 纯域名)\n• 单文件 > 10MB 或解析后 > 200,000 条",
                        "Common causes:\n• URL is not HTTPS\n• URL resolves to a private / loopback IP (blocked by security policy)\n"
                        "• Upstream server did not respond or returned an error\n• Rule set format not recognized (supports .list / "
                        "Clash YAML / AutoProxy / plain domain list)\n• File exceeds 10MB or parses to over 200,000 entries"),
            role::of(&AppColors::textSecondary), 12, m_failedBody);
    help->setObjectName(QStringLiteral("rule_subscription_failed_help"));
    help->setTextFormat(Qt::PlainText);
    columnOf(m_failedBody)->addWidget(help);

    for (QWidget* body : { m_formBody, m_previewingBody, m_previewBody, m_legacyBody, m_submittingBody, m_completedBody, m_failedBody })
        m_bodies->addWidget(body);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto button = [this, buttons](const char* zh, const char* en, const char* key, bool primary, std::function<void()> action) {
        auto* b = new DialogActionButton(text(zh, en), std::move(action), primary, false, this);
        b->setObjectName(QLatin1String(key));
        buttons->addWidget(b, 1);
        return b;
    };
    m_cancel = button("取消", "Cancel", "rule_subscription_cancel_action", false, [this] { cancel(); });
    m_backButton = button("上一步", "Back", "rule_subscription_back_action", false, [this] { back(); });
    m_previewButton = button("预览", "Preview", "rule_subscription_preview_action", true, [this] { startPreview(); });
    m_addButton = button("确定添加", "Add", "rule_subscription_add_action", true, [this] { startCommit(); });
    m_importButton = button("直接导入", "Import", "rule_subscription_legacy_add_action", true, [this] { startCommit(); });
    m_retryButton = button("重试", "Retry", "rule_subscription_retry_action", true, [this] { startPreview(); });
    column->addLayout(buttons);
    render();
}

RuleSubAddDialog::~RuleSubAddDialog()
{
    m_closeTimer.cancel();
}

Future<std::optional<RuleSubscription>> RuleSubAddDialog::open(const QWidget* context, RuleSubscriptions& service, Clock& clock)
{
    auto* dialog = new RuleSubAddDialog(service, isChineseLocale(), clock);
    const std::shared_ptr<std::optional<RuleSubscription>> result = dialog->m_result;
    ShownDialog shown = showAppDialog(context, dialog, false);
    if (!shown.route)
        return Future<std::optional<RuleSubscription>>::ready(std::nullopt);
    connect(dialog, &RuleSubAddDialog::finished, shown.route, [route = QPointer<ModalRoute>(shown.route)] {
        if (route && !route->isClosed())
            route->close();
    });
    Completer<std::optional<RuleSubscription>> done;
    shown.result.onReady([result, done]() mutable { done.complete(std::optional<RuleSubscription>(*result)); });
    dialog->m_url->field()->setFocus();
    return done.future();
}

QString RuleSubAddDialog::text(const char* zh, const char* en) const
{
    return QString::fromUtf8(m_chinese ? zh : en);
}

bool RuleSubAddDialog::previewAllowed() const
{
    const QString url = m_url->field()->text().trimmed();
    const qsizetype name = m_name->field()->text().trimmed().size();
    return !url.isEmpty() && url.toLower().startsWith(QStringLiteral("https://")) && name >= 1 && name <= kNameLimit;
}

void RuleSubAddDialog::startPreview()
{
    if (m_step != Step::form && m_step != Step::failed)
        return;
    // The form never sends a URL or name that breaks the rule above.
    if (!previewAllowed())
        return;
    const QString url = m_url->field()->text().trimmed();
    m_preview.reset();
    m_errorText.reset();
    m_cancelled = false;
    setStep(Step::previewing);
    spawn(runPreview(url), QStringLiteral("rule subscription preview"));
}

QCoro::Task<void> RuleSubAddDialog::runPreview(QString url)
{
    QPointer<RuleSubAddDialog> self(this);
    std::optional<RuleSubscriptionPreview> result;
    std::exception_ptr failure;
    try {
        const Future<RuleSubscriptionPreview> pending = m_service.preview(url);
        result = co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || dropped())
        co_return;
    if (failure) {
        previewFailed(failure);
        co_return;
    }
    m_preview = result;
    if (result->recommendedDefaultAction)
        m_action = *result->recommendedDefaultAction;
    rebuildPreviewBody();
    setStep(Step::previewed);
}

void RuleSubAddDialog::previewFailed(const std::exception_ptr& error)
{
    if (isRuleOperationUnsupported(error)) {
        log(QStringLiteral("preview action unavailable; using legacy one-shot URL import"));
        rebuildLegacyBody();
        setStep(Step::legacyFallback);
        return;
    }
    fail(QStringLiteral("preview failed: "), error, text("解析失败，请稍后重试", "Preview failed. Please retry."));
}

void RuleSubAddDialog::fail(const QString& logLead, const std::exception_ptr& error, const QString& fallback)
{
    log(logLead + routingErrorText(error));
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionException& e) {
        m_errorText = ruleSubscriptionUserMessage(e);
    } catch (...) {
        m_errorText = fallback;
    }
    setStep(Step::failed);
}

void RuleSubAddDialog::startCommit()
{
    if (m_step != Step::previewed && m_step != Step::legacyFallback)
        return;
    const bool legacy = m_step == Step::legacyFallback;
    if (!legacy && !m_preview)
        return;
    const QString url = m_url->field()->text().trimmed();
    const QString name = m_name->field()->text().trimmed();
    m_errorText.reset();
    m_cancelled = false;
    setStep(Step::submitting);
    spawn(runCommit(url, name, legacy), QStringLiteral("rule subscription add"));
}

QCoro::Task<void> RuleSubAddDialog::runCommit(QString url, QString name, bool legacy)
{
    QPointer<RuleSubAddDialog> self(this);
    const RuleSubscriptionAction action = m_action;
    std::optional<QString> previewId;
    if (!legacy)
        previewId = m_preview->previewId;
    std::optional<RuleSubscription> added;
    std::exception_ptr failure;
    try {
        const Future<RuleSubscription> pending = m_service.add(action, name, previewId, url);
        added = co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !legacy && isRefusal(failure, 4210) && self && !dropped()) {
        // The service let the preview go: parse the URL again once and add with the new id.
        failure = nullptr;
        try {
            const Future<RuleSubscriptionPreview> again = m_service.preview(url);
            const RuleSubscriptionPreview fresh = co_await again;
            if (!self || dropped())
                co_return;
            m_preview = fresh;
            const Future<RuleSubscription> retried = m_service.add(action, name, fresh.previewId, url);
            added = co_await retried;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self || dropped())
        co_return;
    if (failure) {
        fail(QStringLiteral("commit failed: "), failure, text("添加失败，请稍后重试", "Add failed. Please retry."));
        co_return;
    }
    m_created = added;
    m_completedText->setText(m_chinese ? QStringLiteral("已添加 ") + formatCompactCount(added->entryCount) + QStringLiteral(" 条规则")
                                       : QStringLiteral("Added ") + formatCompactCount(added->entryCount) + QStringLiteral(" rules"));
    setStep(Step::completed);
    m_closeTimer = m_clock.singleShot(kCloseDelay, this, [this] {
        if (!m_finished)
            finish(m_created);
    });
}

void RuleSubAddDialog::cancel()
{
    if (m_step == Step::previewing || m_step == Step::submitting)
        m_cancelled = true;
    finish(std::nullopt);
}

void RuleSubAddDialog::back()
{
    if (m_step == Step::previewed || m_step == Step::legacyFallback || m_step == Step::failed)
        setStep(Step::form);
}

void RuleSubAddDialog::finish(std::optional<RuleSubscription> result)
{
    if (m_finished)
        return;
    m_finished = true;
    m_closeTimer.cancel();
    *m_result = std::move(result);
    emit finished();
}

void RuleSubAddDialog::setStep(Step step)
{
    m_step = step;
    render();
}

void RuleSubAddDialog::rebuildPreviewBody()
{
    clearBody(m_previewBody);
    if (!m_preview)
        return;
    const RuleSubscriptionPreview& p = *m_preview;
    QVBoxLayout* column = columnOf(m_previewBody);
    column->addWidget(makePreviewHeader(p, m_chinese, m_previewBody));
    column->addWidget(makeActionBreakdownRow(p.actionBreakdown, m_chinese, m_previewBody));
    auto onSelect = [this](RuleSubscriptionAction a) { chooseAction(a); };
    switch (p.actionMode()) {
    case PreviewActionMode::allHaveActions:
        column->addWidget(makeInlineActionsNote(m_chinese, m_previewBody));
        break;
    case PreviewActionMode::allNeedDefault:
        column->addWidget(makeDefaultActionSelector(text("请为整份订阅选择动作:", "Choose an action for the whole subscription:"),
            text("此订阅为纯列表 (无内嵌动作), 整份将应用所选动作。",
                "This subscription is a plain list (no inline actions); the chosen action applies to the entire subscription."),
            m_action, m_chinese, onSelect, m_previewBody));
        break;
    case PreviewActionMode::mixed: {
        const RuleActionBreakdown& b = p.actionBreakdown;
        const QString withAction = QString::number(qint64(b.direct) + b.proxy + b.block);
        const QString without = QString::number(b.unspecified);
        const QString explanation = m_chinese ? QStringLiteral("已识别 ") + withAction + QStringLiteral(" 条自带动作 / ") + without
                + QStringLiteral(" 条无动作。此默认仅覆盖无动作的 entry。")
                                              : QStringLiteral("Detected ") + withAction + QStringLiteral(" entries with an action and ")
                + without + QStringLiteral(" without one. This default only applies to entries without an action.");
        column->addWidget(makeDefaultActionSelector(text("无动作 entry 的默认动作:", "Default action for entries without one:"),
            explanation, m_action, m_chinese, onSelect, m_previewBody));
        break;
    }
    }
    if (p.truncated)
        column->addWidget(makeTintedNote(text("上游 > 200,000 条已截断", "Upstream exceeded 200,000 entries and was truncated"),
            &AppColors::warning, QStringLiteral("rule_subscription_truncated"), m_previewBody));
}

void RuleSubAddDialog::rebuildLegacyBody()
{
    clearBody(m_legacyBody);
    QVBoxLayout* column = columnOf(m_legacyBody);
    column->addWidget(makeTintedNote(text("当前服务端暂不支持预览，但仍支持订阅地址导入。选择默认动作后，服务端会直接下载并解析该地址。",
                                         "This server does not support previews yet, but it can still import subscription URLs. Choose a "
                                         "default action and the server will download and parse the URL directly."),
        &AppColors::info, QStringLiteral("rule_subscription_legacy_note"), m_legacyBody));
    column->addWidget(makeDefaultActionSelector(
        text("无内嵌动作时默认如何处理：", "Default action:"),
        text("仅用于订阅中没有明确动作的条目。", "Used only for entries without an explicit action."), m_action, m_chinese,
        [this](RuleSubscriptionAction a) { chooseAction(a); }, m_legacyBody));
}

void RuleSubAddDialog::render()
{
    struct Look {
        const char* zh;
        const char* en;
        QWidget* body;
    };
    const Look look = [this]() -> Look {
        switch (m_step) {
        case Step::form:
            return { "添加规则订阅", "Add Rule Subscription", m_formBody };
        case Step::previewing:
            return { "正在解析...", "Parsing...", m_previewingBody };
        case Step::previewed:
            return { "解析完成", "Parsed", m_previewBody };
        case Step::legacyFallback:
            return { "兼容模式导入", "Compatibility Import", m_legacyBody };
        case Step::submitting:
            return { "正在保存...", "Saving...", m_submittingBody };
        case Step::completed:
            return { "已添加", "Added", m_completedBody };
        case Step::failed:
            break;
        }
        return { "操作失败", "Operation Failed", m_failedBody };
    }();
    m_title->setText(text(look.zh, look.en));
    for (QWidget* body : { m_formBody, m_previewingBody, m_previewBody, m_legacyBody, m_submittingBody, m_completedBody, m_failedBody })
        body->setVisible(body == look.body);
    m_errorLabel->setText(m_errorText.value_or(text("未知错误", "Unknown error")));

    const bool running = m_step == Step::previewing || m_step == Step::submitting;
    m_cancel->setVisible(m_step == Step::form || running);
    m_previewButton->setVisible(m_step == Step::form);
    m_previewButton->setSurfaceEnabled(previewAllowed());
    m_backButton->setVisible(m_step == Step::previewed || m_step == Step::legacyFallback || m_step == Step::failed);
    m_addButton->setVisible(m_step == Step::previewed);
    m_importButton->setVisible(m_step == Step::legacyFallback);
    m_retryButton->setVisible(m_step == Step::failed);
}
