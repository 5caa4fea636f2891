#include "app/auth/screens/auth_screen.h"

#include "app/api/api_exception.h"
#include "app/auth/auth_screen_operations.h"
#include "app/auth/qr/screens/desktop_qr_panel.h"
#include "app/auth/remembered_credentials.h"
#include "app/auth/remembered_prefill.h"
#include "app/auth/screens/auth_message_box.h"
#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/auth_submit_button.h"
#include "app/auth/screens/auth_text_button.h"
#include "app/auth/screens/login_fields.h"
#include "app/auth/screens/register_fields.h"
#include "app/auth/screens/reset_password_fields.h"
#include "app/auth/screens/text_controller.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/segmented_tab_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
constexpr int kAuthScreenCardMaxWidth = 560;
constexpr int kResendSeconds = 60;
constexpr Duration kHandOverDelay { 100 };
constexpr Duration kCopiedMessage { 4000 };
} // namespace

AuthScreen::AuthScreen(std::function<void()> onLoggedIn, QWidget* parent)
    : AuthScreen(std::move(onLoggedIn), Neighbours(), parent)
{
}

AuthScreen::AuthScreen(std::function<void()> onLoggedIn, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_onLoggedIn(std::move(onLoggedIn))
    , m_neighbours(std::move(neighbours))
    , m_email(new TextController(this))
    , m_password(new TextController(this))
    , m_inviteCode(new TextController(this))
    , m_code(new TextController(this))
    , m_newPassword(new TextController(this))
{
    setObjectName(QStringLiteral("auth_screen"));
    if (!m_neighbours.api)
        m_neighbours.api = &AuthScreenOperations::production();
    if (!m_neighbours.remembered)
        m_neighbours.remembered = &RememberedCredentials::instance();
    if (!m_neighbours.features)
        m_neighbours.features = [] { return AuthFormFeatures::current(); };
    if (!m_neighbours.qrPanel) {
        m_neighbours.qrPanel = [](std::function<void()> back, std::function<void()> loggedIn, QWidget* parent) -> QWidget* {
            return new DesktopQrPanel(std::move(back), std::move(loggedIn), DesktopQrPanel::productionNeighbours(), parent);
        };
    }
    if (!m_neighbours.setClipboard)
        m_neighbours.setClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    if (!m_neighbours.showPageMessage)
        m_neighbours.showPageMessage = [this](const QString& text, Duration) { showInfoToast(this, text); };

    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("auth_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 32, 24, 32);
    column->setSpacing(24);
    column->addStretch(1);

    m_title = new ThemedLabel({}, role::of(&AppColors::textPrimary), 28, 700, page);
    m_title->setObjectName(QStringLiteral("auth_app_title"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setTextFormat(Qt::PlainText);
    column->addWidget(m_title);

    auto* card = new RoundedBox(page);
    card->setObjectName(QStringLiteral("auth_card"));
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(16);
    card->setMaximumWidth(kAuthScreenCardMaxWidth);
    m_card = card;
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(16);

    auto* tabs = new QHBoxLayout;
    tabs->setSpacing(8);
    m_loginTab = new SegmentedTabButton(
        l10n.login(), true, [this] { switchMode(AuthMode::login); }, QStringLiteral("auth_tab_login"), card);
    m_registerTab = new SegmentedTabButton(
        l10n.register_(), false, [this] { switchMode(AuthMode::register_); }, QStringLiteral("auth_tab_register"), card);
    tabs->addWidget(m_loginTab, 1);
    tabs->addWidget(m_registerTab, 1);
    cardColumn->addLayout(tabs);

    m_emailField = new ThemedTextField(l10n.email(), AppIcon::email, false, QStringLiteral("auth_email_field"), nullptr, card);
    m_email->bind(m_emailField->field());
    cardColumn->addWidget(m_emailField);

    const auto onVisible = [this](bool visible) {
        m_passwordVisible = visible;
        render();
    };
    const auto onSend = [this] { sendCode(); };
    m_loginFields = new LoginFields(
        m_password, { onVisible, [this](bool value) { setRememberMe(value); }, [this] { switchMode(AuthMode::reset); } }, card);
    m_registerFields = new RegisterFields({ m_inviteCode, m_code, m_password }, onSend, onVisible, card);
    m_resetFields = new ResetPasswordFields(m_code, m_newPassword, onSend, onVisible, card);
    cardColumn->addWidget(m_loginFields);
    cardColumn->addWidget(m_registerFields);
    cardColumn->addWidget(m_resetFields);

    m_messageBox = new AuthMessageBox([this] { copyDiagnostics(); }, card);
    cardColumn->addWidget(m_messageBox);
    m_submitButton = new AuthSubmitButton(QStringLiteral("auth_submit_button"), card);
    cardColumn->addWidget(m_submitButton);
    m_backToLogin = new AuthTextButton(
        l10n.backToLogin(), [this] { switchMode(AuthMode::login); }, QStringLiteral("auth_back_to_login_button"), card);
    cardColumn->addWidget(m_backToLogin, 0, Qt::AlignHCenter);
    m_qrButton = new DialogActionButton(
        l10n.desktopQrLogin(), [this] { showQrPanel(); }, false, false, card);
    m_qrButton->setObjectName(QStringLiteral("auth_desktop_qr_button"));
    cardColumn->addWidget(m_qrButton);

    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch(1);
    card->setMinimumWidth(qMin(kAuthScreenCardMaxWidth, 420));

    // Enter follows the login fields' keyboard actions, as on any desktop sign-in form: the
    // e-mail field's "next" moves to the password, the password's "done" submits as the button
    // does. The register and reset forms submit only by their button.
    connect(m_emailField->field(), &QLineEdit::returnPressed, this, [this] {
        if (m_mode == AuthMode::login)
            m_loginFields->passwordField()->field()->setFocus(Qt::TabFocusReason);
    });
    connect(m_loginFields->passwordField()->field(), &QLineEdit::returnPressed, this, [this] {
        if (m_mode == AuthMode::login && !m_submitting)
            submit();
    });
    connect(m_email, &TextController::textChanged, this, &AuthScreen::onCredentialsEdited);
    connect(m_password, &TextController::textChanged, this, &AuthScreen::onCredentialsEdited);
    render();
    m_rememberedLoad = toFuture(applyRememberedCredentials());
}

AuthScreen::~AuthScreen()
{
    m_resendTimer.cancel();
}

AuthFormFeatures AuthScreen::features() const
{
    return m_neighbours.features().value_or(AuthFormFeatures {});
}

bool AuthScreen::capability(const char* name) const
{
    return m_neighbours.api->cachedFlag(QLatin1String(name));
}

QString AuthScreen::traceLabel() const
{
    return traceIdLabel();
}

void AuthScreen::onCredentialsEdited()
{
    if (m_email->text() == m_lastEmail && m_password->text() == m_lastPassword)
        return;
    m_lastEmail = m_email->text();
    m_lastPassword = m_password->text();
    if (!m_applyingRemembered)
        ++m_editGeneration;
}

QCoro::Task<void> AuthScreen::applyRememberedCredentials()
{
    QPointer<AuthScreen> self(this);
    std::optional<RememberedLogin> remembered;
    try {
        remembered = co_await m_neighbours.remembered->load();
    } catch (...) {
        remembered.reset(); // load never fails; a broken store only means no prefill
    }
    if (!remembered || !self)
        co_return;
    const RememberedPrefill plan = RememberedPrefill::plan(*remembered, m_email->text(), m_password->text());
    if (!plan.apply)
        co_return;
    m_applyingRemembered = true;
    if (!m_rememberTouched)
        m_rememberMe = true;
    if (plan.email)
        m_email->setText(*plan.email);
    if (plan.password)
        m_password->setText(*plan.password);
    m_applyingRemembered = false;
    render();
}

void AuthScreen::switchMode(AuthMode target)
{
    if (target == AuthMode::register_ && !features().enableRegister)
        return;
    if (target == m_mode)
        return;
    ++m_editGeneration;
    m_mode = target;
    m_message.reset();
    m_diagnostics.reset();
    if (target != AuthMode::login)
        m_qrPanelVisible = false;
    render();
}

void AuthScreen::setRememberMe(bool value)
{
    ++m_editGeneration;
    m_rememberTouched = true;
    if (value != m_rememberMe)
        m_rememberMe = value;
    render();
}

void AuthScreen::setMessage(std::optional<QString> message, std::optional<QString> diagnostics)
{
    m_message = std::move(message);
    m_diagnostics = std::move(diagnostics);
    render();
}

namespace {

// The service says a sign-in's email or password is wrong by its code; its message is in the
// service's language, not the user's.
bool isWrongCredentials(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.serverReported() && e.serviceCode() == 4003;
    } catch (...) {
    }
    return false;
}

} // namespace

void AuthScreen::showFailure(const std::exception_ptr& error, const QString& scene, bool prefix, bool signingIn)
{
    UserVisibleError shown = presentUserVisibleError(error, scene, prefix);
    if (signingIn && isWrongCredentials(error))
        shown.message = AppLocalizations::of(this).wrongEmailOrPassword();
    setMessage(shown.message + QLatin1Char('\n') + traceLabel() + QStringLiteral(": ") + shown.traceId, shown.details);
}

void AuthScreen::sendCode()
{
    if (m_sendingCode || m_resendCountdown >= 1)
        return;
    spawn(runSendCode(), QStringLiteral("auth screen send code"));
}

QCoro::Task<void> AuthScreen::runSendCode()
{
    QPointer<AuthScreen> self(this);
    const QString email = m_email->text().trimmed();
    m_email->setText(email);
    if (email.isEmpty()) {
        setMessage(AppLocalizations::of(this).enterEmailFirst());
        co_return;
    }
    m_sendingCode = true;
    setMessage(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await m_neighbours.api->sendVerifyCode(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_sendingCode = false;
    if (failure) {
        showFailure(failure, AppLocalizations::of(this).sendVerificationCode(), true);
        co_return;
    }
    startResendCountdown();
    setMessage(AppLocalizations::of(this).verificationCodeSent());
}

void AuthScreen::startResendCountdown()
{
    m_resendTimer.cancel();
    m_resendCountdown = kResendSeconds;
    m_resendTimer = Clock::instance().periodic(Duration(1000), this, [this] { resendTick(); });
    render();
}

void AuthScreen::resendTick()
{
    if (m_resendCountdown > 1) {
        --m_resendCountdown;
    } else {
        m_resendTimer.cancel();
        m_resendCountdown = 0;
    }
    render();
}

void AuthScreen::submit()
{
    if (m_submitPending || m_submitting)
        return;
    spawn(runSubmit(), QStringLiteral("auth screen submit"));
}

QCoro::Task<void> AuthScreen::runSubmit()
{
    QPointer<AuthScreen> self(this);
    const int noted = m_editGeneration;
    m_submitPending = true;
    render();
    co_await m_rememberedLoad;
    if (!self)
        co_return;
    // A press made while the prefill was about to change the form, or while the user kept
    // typing, is dropped: it would send credentials nobody saw.
    if (m_editGeneration == noted)
        co_await performSubmit();
    if (!self)
        co_return;
    m_submitPending = false;
    render();
}

QCoro::Task<void> AuthScreen::performSubmit()
{
    QPointer<AuthScreen> self(this);
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString email = m_email->text().trimmed();
    const QString code = m_code->text().trimmed();
    const QString inviteCode = m_inviteCode->text().trimmed();
    const QString password = m_password->text();
    const QString newPassword = m_newPassword->text();
    const AuthFormFeatures form = features();
    const AuthMode mode = m_mode;

    if (mode == AuthMode::login && (email.isEmpty() || password.isEmpty())) {
        setMessage(email.isEmpty() ? l10n.enterEmailFirst() : l10n.enterPasswordPrompt());
        co_return;
    }
    if (mode == AuthMode::register_) {
        if (form.emailVerify && code.isEmpty()) {
            setMessage(l10n.enterEmailCodePrompt());
            co_return;
        }
        if (form.recaptchaEnable && form.recaptchaSiteKey.isEmpty()) {
            setMessage(l10n.recaptchaConfigMissing());
            co_return;
        }
        if (form.recaptchaEnable) {
            setMessage(l10n.recaptchaUnsupportedHere());
            co_return;
        }
    }

    m_submitting = true;
    setMessage(std::nullopt);
    const QString scene = mode == AuthMode::login ? l10n.login() : mode == AuthMode::register_ ? l10n.register_() : l10n.resetPassword();
    std::exception_ptr failure;
    bool handOver = false;
    try {
        AuthScreenOperations* api = m_neighbours.api;
        RememberedCredentials* remembered = m_neighbours.remembered;
        if (mode == AuthMode::login) {
            const bool remember = m_rememberMe;
            co_await api->login(email, password);
            // The screen may be gone by now; the remembered login still follows the login.
            co_await remembered->save(email, password, remember);
            co_await delay(kHandOverDelay);
            handOver = true;
        } else if (mode == AuthMode::register_) {
            const std::optional<QString> sentCode = form.emailVerify ? std::optional<QString>(code) : std::nullopt;
            const std::optional<QString> sentInvite = inviteCode.isEmpty() ? std::nullopt : std::optional<QString>(inviteCode);
            co_await api->registerAccount(email, password, sentCode, sentInvite);
            co_await delay(kHandOverDelay);
            handOver = true;
        } else {
            const std::optional<QString> sentCode = code.isEmpty() ? std::nullopt : std::optional<QString>(code);
            const std::optional<QString> sentPassword = newPassword.isEmpty() ? std::nullopt : std::optional<QString>(newPassword);
            co_await api->forgetPassword(email, sentCode, sentPassword);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        showFailure(failure, scene, false, mode == AuthMode::login);
    } else if (handOver) {
        if (m_onLoggedIn)
            m_onLoggedIn();
        if (!self)
            co_return;
    } else {
        switchMode(AuthMode::login);
        setMessage(l10n.success());
    }
    m_submitting = false;
    render();
}

void AuthScreen::copyDiagnostics()
{
    const QString text = m_diagnostics.value_or(QString()).trimmed();
    if (text.isEmpty())
        return;
    m_neighbours.setClipboard(text);
    m_neighbours.showPageMessage(AppLocalizations::of(this).diagnosticInfoCopied(), kCopiedMessage);
}

void AuthScreen::showQrPanel()
{
    m_qrPanelVisible = true;
    render();
}

void AuthScreen::hideQrPanel()
{
    m_qrPanelVisible = false;
    render();
}

void AuthScreen::render()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const std::optional<AuthFormFeatures> loaded = m_neighbours.features();
    const AuthFormFeatures form = loaded.value_or(AuthFormFeatures {});
    m_title->setText(loaded ? form.appName : QStringLiteral("velmora"));

    const bool showQr = m_mode == AuthMode::login && m_qrPanelVisible;
    if (showQr && !m_qrPanel && m_neighbours.qrPanel) {
        QPointer<AuthScreen> self(this);
        m_qrPanel = m_neighbours.qrPanel(
            [self] {
                if (self)
                    self->hideQrPanel();
            },
            [self] {
                if (self && self->m_onLoggedIn)
                    self->m_onLoggedIn();
            },
            m_card->parentWidget());
        static_cast<QVBoxLayout*>(m_card->parentWidget()->layout())->insertWidget(2, m_qrPanel, 0, Qt::AlignHCenter);
    } else if (!showQr && m_qrPanel) {
        m_qrPanel->deleteLater();
        m_qrPanel = nullptr;
    }
    m_card->setVisible(!showQr);

    m_loginTab->setSelected(m_mode == AuthMode::login);
    m_registerTab->setVisible(form.enableRegister);
    m_registerTab->setSelected(m_mode == AuthMode::register_);

    const bool codeAvailable = capability("send_verify");
    m_loginFields->setVisible(m_mode == AuthMode::login);
    m_loginFields->update(m_passwordVisible, m_rememberMe, capability("forget_password"));
    const bool recaptchaBlocks = form.recaptchaEnable;
    m_registerFields->setVisible(m_mode == AuthMode::register_);
    m_registerFields->update({ form.enableInvite, form.emailVerify, recaptchaBlocks, l10n.recaptchaUnsupportedHere(), m_sendingCode,
        m_resendCountdown, m_passwordVisible });
    m_resetFields->setVisible(m_mode == AuthMode::reset);
    m_resetFields->update(codeAvailable, m_sendingCode, m_resendCountdown, m_passwordVisible);

    m_messageBox->setVisible(m_message.has_value());
    m_messageBox->setMessage(m_message.value_or(QString()), m_diagnostics.value_or(QString()), l10n.copyDiagnostics());

    const QString label = m_mode == AuthMode::login ? l10n.login()
        : m_mode == AuthMode::register_             ? l10n.register_()
                                                    : l10n.resetPassword();
    const bool blocked = m_mode == AuthMode::register_ && recaptchaBlocks;
    m_submitButton->setState(
        label, m_submitting || m_submitPending, blocked ? std::function<void()>() : [this] { submit(); });

    m_backToLogin->setVisible(m_mode == AuthMode::reset);
    m_qrButton->setVisible(m_mode == AuthMode::login);
    m_qrButton->setSurfaceEnabled(!m_submitting);

    // Built in register mode while registration is off: back to login after this frame.
    if (m_mode == AuthMode::register_ && !form.enableRegister && !m_registerFallbackQueued) {
        m_registerFallbackQueued = true;
        Clock::instance().singleShot(Duration(0), this, [this] {
            m_registerFallbackQueued = false;
            if (m_mode == AuthMode::register_ && !features().enableRegister) {
                ++m_editGeneration;
                m_mode = AuthMode::login;
                m_message.reset();
                m_diagnostics.reset();
                render();
            }
        });
    }
}
