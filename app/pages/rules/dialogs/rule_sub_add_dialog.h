#pragma once

// Subscribing to a rule set by URL. The user gives an https URL and a name; the service
// fetches and parses the URL and shows what it found (format, entries, size, actions); the
// user picks the default action for entries without one and confirms; the service creates
// the subscription and the dialog closes itself 1.2 s later with it. A service without the
// preview gets a one-step import instead. Texts in Chinese in a Chinese locale, else English;
// the service's refusal texts are Chinese in every locale.
//
// Keys (objectName): "rule_sub_add_dialog", "rule_subscription_add_title",
// "rule_subscription_url", "rule_subscription_name", the buttons
// "rule_subscription_cancel_action", "rule_subscription_preview_action",
// "rule_subscription_back_action", "rule_subscription_add_action",
// "rule_subscription_legacy_add_action", "rule_subscription_retry_action", the bodies
// "rule_subscription_form", "rule_subscription_previewing", "rule_subscription_preview_result",
// "rule_subscription_legacy_fallback", "rule_subscription_submitting",
// "rule_subscription_completed" ("rule_subscription_completed_text"),
// "rule_subscription_failed" ("rule_subscription_error_text"), and the views of
// rule_preview_views.h.
//
// Threads: main thread. A reply that arrives after Cancel or after the dialog is gone changes
// nothing; the service still records an add it completed.

#include "app/routing/rule_sets/rule_subscription.h"
#include "app/routing/rule_sets/rule_subscription_preview.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <memory>
#include <optional>

class AppLocalizations;
class DialogActionButton;
class QVBoxLayout;
class RuleSubscriptions;
class ThemedLabel;
class ThemedTextField;

// Modal, a tap outside does not close it, Escape cancels it in every step; the added
// subscription when the add succeeded and the dialog closed itself, otherwise nothing.
Future<std::optional<RuleSubscription>> showRuleSubAddDialog(const QWidget* context);

class RuleSubAddDialog : public QWidget {
    Q_OBJECT
public:
    enum class Step { form, previewing, previewed, legacyFallback, submitting, completed, failed };
    static constexpr Duration kCloseDelay { 1200 };

    RuleSubAddDialog(RuleSubscriptions& service, Clock& clock, QWidget* parent = nullptr);
    ~RuleSubAddDialog() override;

    // Shows a dialog over service above context; nothing at once when there is no navigator.
    static Future<std::optional<RuleSubscription>> open(const QWidget* context, RuleSubscriptions& service, Clock& clock);

    Step step() const { return m_step; }
    RuleSubscriptionAction defaultAction() const { return m_action; }
    const std::optional<RuleSubscriptionPreview>& preview() const { return m_preview; }
    bool previewAllowed() const;

signals:
    void finished();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void startPreview();
    void startCommit();
    void cancel();
    void back();
    void finish(std::optional<RuleSubscription> result);
    bool dropped() const { return m_cancelled || m_finished; }
    QCoro::Task<void> runPreview(QString url);
    QCoro::Task<void> runCommit(QString url, QString name, bool legacy);
    void previewFailed(const std::exception_ptr& error);
    // The failed step: a refusal's own text, else fallback.
    void fail(const QString& logLead, const std::exception_ptr& error, const QString& fallback);
    void setStep(Step step);
    void render();
    void rebuildPreviewBody();
    void rebuildLegacyBody();
    void chooseAction(RuleSubscriptionAction action) { m_action = action; }

    RuleSubscriptions& m_service;
    // The language's table, fixed for the dialog's life.
    const AppLocalizations& m_l10n;
    Clock& m_clock;
    Step m_step = Step::form;
    RuleSubscriptionAction m_action = RuleSubscriptionAction::proxy;
    std::optional<RuleSubscriptionPreview> m_preview;
    std::optional<RuleSubscription> m_created;
    std::optional<QString> m_errorText;
    bool m_cancelled = false;
    bool m_finished = false;
    TimerHandle m_closeTimer;
    std::shared_ptr<std::optional<RuleSubscription>> m_result = std::make_shared<std::optional<RuleSubscription>>();

    ThemedLabel* m_title = nullptr;
    ThemedTextField* m_url = nullptr;
    ThemedTextField* m_name = nullptr;
    QWidget* m_formBody = nullptr;
    QWidget* m_previewingBody = nullptr;
    QWidget* m_previewBody = nullptr;
    QWidget* m_legacyBody = nullptr;
    QWidget* m_submittingBody = nullptr;
    QWidget* m_completedBody = nullptr;
    QWidget* m_failedBody = nullptr;
    ThemedLabel* m_completedText = nullptr;
    ThemedLabel* m_errorLabel = nullptr;
    QVBoxLayout* m_bodies = nullptr;
    DialogActionButton* m_cancel = nullptr;
    DialogActionButton* m_previewButton = nullptr;
    DialogActionButton* m_backButton = nullptr;
    DialogActionButton* m_addButton = nullptr;
    DialogActionButton* m_importButton = nullptr;
    DialogActionButton* m_retryButton = nullptr;
};
