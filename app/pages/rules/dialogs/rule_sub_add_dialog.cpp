#include "app/pages/rules/dialogs/rule_sub_add_dialog.h"

#include "app/log/secure_logger.h"
#include "app/pages/rules/dialogs/rule_preview_views.h"
#include "app/pages/rules/dialogs/rule_subscription_user_message_text.h"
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
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr int kRuleSubAddDialogDialogWidth = 460;
constexpr int kRuleSubAddDialogFrameMargins = 48; // the dialog frame's insets, both sides
constexpr int kNameLimit = 64;

void ruleSubAddDialogLog(const QString& line)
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

RuleSubAddDialog::RuleSubAddDialog(RuleSubscriptions& service, Clock& clock, QWidget* parent)
    : QWidget(parent)
    , m_service(service)
    , m_l10n(AppLocalizations::of(parent))
    , m_clock(clock)
{
    setObjectName(QStringLiteral("rule_sub_add_dialog"));
    setFixedWidth(kRuleSubAddDialogDialogWidth - kRuleSubAddDialogFrameMargins);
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
    m_url = new ThemedTextField(
        m_l10n.ruleUrlMustBeHttps(), AppIcon::routingRules, false, QStringLiteral("rule_subscription_url"), nullptr, m_formBody);
    m_url->field()->setPlaceholderText(QStringLiteral("https://rules.example.org/lists/streaming.list"));
    m_url->field()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    columnOf(m_formBody)->addWidget(m_url);
    m_name = new ThemedTextField(m_l10n.nameLabel(), AppIcon::info, false, QStringLiteral("rule_subscription_name"), nullptr, m_formBody);
    m_name->field()->setPlaceholderText(QStringLiteral("skyrunner China"));
    m_name->field()->setMaxLength(kNameLimit);
    columnOf(m_formBody)->addWidget(m_name);
    columnOf(m_formBody)->addWidget(paragraph(m_l10n.ruleServerParsesFirst(), role::of(&AppColors::textSecondary), 13, m_formBody));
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
    m_previewingBody = progressBody(QStringLiteral("rule_subscription_previewing"), m_l10n.ruleFetchingSource(), m_l10n.cancelAnyTime());
    m_submittingBody = progressBody(QStringLiteral("rule_subscription_submitting"), m_l10n.ruleEncodingUploading(), QString());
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
    auto* help = paragraph(m_l10n.ruleCommonCauses(), role::of(&AppColors::textSecondary), 12, m_failedBody);
    help->setObjectName(QStringLiteral("rule_subscription_failed_help"));
    help->setTextFormat(Qt::PlainText);
    columnOf(m_failedBody)->addWidget(help);

    for (QWidget* body : { m_formBody, m_previewingBody, m_previewBody, m_legacyBody, m_submittingBody, m_completedBody, m_failedBody })
        m_bodies->addWidget(body);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto button = [this, buttons](const QString& label, const char* key, bool primary, std::function<void()> action) {
        auto* b = new DialogActionButton(label, std::move(action), primary, false, this);
        b->setObjectName(QLatin1String(key));
        buttons->addWidget(b, 1);
        return b;
    };
    m_cancel = button(m_l10n.cancel(), "rule_subscription_cancel_action", false, [this] { cancel(); });
    m_backButton = button(m_l10n.backStep(), "rule_subscription_back_action", false, [this] { back(); });
    m_previewButton = button(m_l10n.previewAction(), "rule_subscription_preview_action", true, [this] { startPreview(); });
    m_addButton = button(m_l10n.confirmAdd(), "rule_subscription_add_action", true, [this] { startCommit(); });
    m_importButton = button(m_l10n.importDirectly(), "rule_subscription_legacy_add_action", true, [this] { startCommit(); });
    m_retryButton = button(m_l10n.retry(), "rule_subscription_retry_action", true, [this] { startPreview(); });
    column->addLayout(buttons);
    render();
}

RuleSubAddDialog::~RuleSubAddDialog()
{
    m_closeTimer.cancel();
}

Future<std::optional<RuleSubscription>> RuleSubAddDialog::open(const QWidget* context, RuleSubscriptions& service, Clock& clock)
{
    auto* dialog = new RuleSubAddDialog(service, clock);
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
        ruleSubAddDialogLog(QStringLiteral("preview action unavailable; using legacy one-shot URL import"));
        rebuildLegacyBody();
        setStep(Step::legacyFallback);
        return;
    }
    fail(QStringLiteral("preview failed: "), error, m_l10n.previewFailedRetry());
}

void RuleSubAddDialog::fail(const QString& logLead, const std::exception_ptr& error, const QString& fallback)
{
    ruleSubAddDialogLog(logLead + routingErrorText(error));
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
        fail(QStringLiteral("commit failed: "), failure, m_l10n.addFailedRetry());
        co_return;
    }
    m_created = added;
    m_completedText->setText(m_l10n.ruleAddedCount(formatCompactCount(added->entryCount)));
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

void RuleSubAddDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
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
    column->addWidget(makePreviewHeader(p, m_previewBody));
    column->addWidget(makeActionBreakdownRow(p.actionBreakdown, m_previewBody));
    auto onSelect = [this](RuleSubscriptionAction a) { chooseAction(a); };
    switch (p.actionMode()) {
    case PreviewActionMode::allHaveActions:
        column->addWidget(makeInlineActionsNote(m_previewBody));
        break;
    case PreviewActionMode::allNeedDefault:
        column->addWidget(
            makeDefaultActionSelector(m_l10n.ruleChooseWholeAction(), m_l10n.rulePlainListNote(), m_action, onSelect, m_previewBody));
        break;
    case PreviewActionMode::mixed: {
        const RuleActionBreakdown& b = p.actionBreakdown;
        const QString withAction = QString::number(qint64(b.direct) + b.proxy + b.block);
        const QString without = QString::number(b.unspecified);
        const QString explanation = m_l10n.ruleMixedExplanation(withAction, without);
        column->addWidget(makeDefaultActionSelector(m_l10n.ruleDefaultForUnspecified(), explanation, m_action, onSelect, m_previewBody));
        break;
    }
    }
    if (p.truncated)
        column->addWidget(makeTintedNote(
            m_l10n.ruleUpstreamTruncated(), &AppColors::warning, QStringLiteral("rule_subscription_truncated"), m_previewBody));
}

void RuleSubAddDialog::rebuildLegacyBody()
{
    clearBody(m_legacyBody);
    QVBoxLayout* column = columnOf(m_legacyBody);
    column->addWidget(
        makeTintedNote(m_l10n.ruleLegacyImportNote(), &AppColors::info, QStringLiteral("rule_subscription_legacy_note"), m_legacyBody));
    column->addWidget(makeDefaultActionSelector(
        m_l10n.ruleDefaultActionShort(), m_l10n.ruleDefaultOnlyWithout(), m_action, [this](RuleSubscriptionAction a) { chooseAction(a); },
        m_legacyBody));
}

void RuleSubAddDialog::render()
{
    struct Look {
        QString title;
        QWidget* body;
    };
    const Look look = [this]() -> Look {
        switch (m_step) {
        case Step::form:
            return { m_l10n.addRuleSubscriptionTitle(), m_formBody };
        case Step::previewing:
            return { m_l10n.parsingEllipsis(), m_previewingBody };
        case Step::previewed:
            return { m_l10n.parsedTitle(), m_previewBody };
        case Step::legacyFallback:
            return { m_l10n.compatibilityImport(), m_legacyBody };
        case Step::submitting:
            return { m_l10n.savingEllipsis(), m_submittingBody };
        case Step::completed:
            return { m_l10n.addedTitle(), m_completedBody };
        case Step::failed:
            break;
        }
        return { m_l10n.operationFailedTitle(), m_failedBody };
    }();
    m_title->setText(look.title);
    for (QWidget* body : { m_formBody, m_previewingBody, m_previewBody, m_legacyBody, m_submittingBody, m_completedBody, m_failedBody })
        body->setVisible(body == look.body);
    m_errorLabel->setText(m_errorText.value_or(m_l10n.unknownError()));

    const bool running = m_step == Step::previewing || m_step == Step::submitting;
    m_cancel->setVisible(m_step == Step::form || running);
    m_previewButton->setVisible(m_step == Step::form);
    m_previewButton->setSurfaceEnabled(previewAllowed());
    m_backButton->setVisible(m_step == Step::previewed || m_step == Step::legacyFallback || m_step == Step::failed);
    m_addButton->setVisible(m_step == Step::previewed);
    m_importButton->setVisible(m_step == Step::legacyFallback);
    m_retryButton->setVisible(m_step == Step::failed);
}
