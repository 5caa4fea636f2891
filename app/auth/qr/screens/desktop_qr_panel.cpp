#include "app/auth/qr/screens/desktop_qr_panel.h"

#include "app/auth/auth_replies.h"
#include "app/auth/qr/desktop_qr_login_errors.h"
#include "app/auth/qr/desktop_qr_login_service.h"
#include "app/auth/qr/screens/qr_code_view.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_options.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/storage/account_id.h"

#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {
constexpr int kCardMaxWidth = 560;
constexpr int kBoxSize = 220;
constexpr int kCodeSize = 180;
constexpr Duration kPollEvery { 2000 };
constexpr Duration kTick { 1000 };
constexpr qint64 kMaxCountdownSeconds = 86400;
} // namespace

DesktopQrPanel::DesktopQrPanel(std::function<void()> back, std::function<void()> loggedIn, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_back(std::move(back))
    , m_loggedIn(std::move(loggedIn))
    , m_neighbours(std::move(neighbours))
{
    setObjectName(QStringLiteral("auth_desktop_qr_panel"));
    const AppLocalizations& l10n = AppLocalizations::of(this);
    // The card's column at most 560 wide, centred in a row: a row asks its column's height for
    // the width the column really gets, where a column placed by alignment would be asked for
    // the whole width and get too little for the wrapped prompt.
    auto* centring = new QHBoxLayout(this);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("auth_qr_body"));
    body->setMaximumWidth(kCardMaxWidth);
    centring->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* backButton = new TapSurface(new IconView(AppIcon::arrowBack, 22, role::of(&AppColors::textPrimary)),
        tapOptions(
            [this] {
                if (m_back)
                    m_back();
            },
            16, 32, l10n.backToLoginLower()),
        this);
    backButton->setObjectName(QStringLiteral("auth_qr_back_button"));
    backButton->setToolTip(l10n.backToLoginLower());
    header->addWidget(backButton);
    header->addWidget(new ThemedLabel(l10n.qrLoginViaPhone(), role::of(&AppColors::textPrimary), 18, 700, this), 1);
    m_refresh = new TapSurface(new IconView(AppIcon::refresh, 22, role::of(&AppColors::textPrimary)),
        tapOptions([this] { startSession(); }, 16, 32, l10n.refreshQrCode()), this);
    m_refresh->setObjectName(QStringLiteral("auth_qr_refresh_button"));
    m_refresh->setToolTip(l10n.refreshQrCode());
    header->addWidget(m_refresh);
    column->addLayout(header);

    auto* prompt = new ThemedLabel(l10n.qrLoginInstructions(), role::of(&AppColors::textSecondary), 14, 400, this);
    prompt->setObjectName(QStringLiteral("auth_qr_prompt"));
    prompt->setWordWrap(true);
    column->addWidget(prompt);

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("auth_qr_section"));
    auto* sectionColumn = new QVBoxLayout(section);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    auto* box = new RoundedBox(section);
    box->setObjectName(QStringLiteral("auth_qr_code_box"));
    box->setFill(role::fixed(0xFFFFFFFF));
    box->setRadius(12);
    box->setFixedSize(kBoxSize, kBoxSize);
    m_box = new QStackedLayout(box);
    auto* spinnerHolder = new QWidget(box);
    auto* spinnerLayout = new QVBoxLayout(spinnerHolder);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, spinnerHolder);
    ring->setFixedSize(36, 36);
    spinnerLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_spinner = spinnerHolder;
    auto* placeholderHolder = new QWidget(box);
    auto* placeholderLayout = new QVBoxLayout(placeholderHolder);
    placeholderLayout->addWidget(new IconView(AppIcon::qrCode, 96, role::fixed(0x40000000), placeholderHolder), 0, Qt::AlignCenter);
    m_placeholder = placeholderHolder;
    m_box->addWidget(m_spinner);
    m_box->addWidget(m_placeholder);
    sectionColumn->addWidget(box, 0, Qt::AlignHCenter);
    m_validity = new ThemedLabel({}, role::of(&AppColors::textSecondary), 13, 400, section);
    m_validity->setObjectName(QStringLiteral("auth_qr_validity"));
    m_validity->setAlignment(Qt::AlignCenter);
    sectionColumn->addWidget(m_validity);
    m_finishing = new ThemedLabel(l10n.qrScannedFinishing(), role::of(&AppColors::textPrimary), 14, 600, section);
    m_finishing->setObjectName(QStringLiteral("auth_qr_finishing"));
    m_finishing->setAlignment(Qt::AlignCenter);
    sectionColumn->addWidget(m_finishing);
    m_messageLabel = new ThemedLabel({}, role::of(&AppColors::danger), 13, 400, section);
    m_messageLabel->setObjectName(QStringLiteral("auth_qr_message"));
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setTextFormat(Qt::PlainText);
    sectionColumn->addWidget(m_messageLabel);
    column->addWidget(section);
    render();

    // The first session starts after the panel's first frame.
    QPointer<DesktopQrPanel> self(this);
    Clock::instance().singleShot(Duration(0), this, [self] {
        if (self)
            self->startSession();
    });
}

QSize DesktopQrPanel::sizeHint() const
{
    return QSize(kCardMaxWidth, heightForWidth(kCardMaxWidth));
}

DesktopQrPanel::~DesktopQrPanel()
{
    cancelPending();
}

QString DesktopQrPanel::traceLabel() const
{
    return traceIdLabel();
}

bool DesktopQrPanel::isShownSession(int generation, const QrLoginSession& session) const
{
    return m_generation == generation && m_session && m_session->sid == session.sid;
}

bool DesktopQrPanel::isCurrent(int generation, const QrLoginSession& session) const
{
    return isShownSession(generation, session) && m_neighbours.airportId() == session.airportId
        && m_neighbours.configGeneration() == session.configGeneration;
}

QString DesktopQrPanel::problemText(const DesktopQrLoginException& error)
{
    const AppLocalizations& t = AppLocalizations::of();
    switch (error.problem()) {
    case DesktopQrProblem::other:
        break;
    case DesktopQrProblem::deviceIdUnavailable:
        return t.qrDeviceIdUnavailable();
    case DesktopQrProblem::actionNotAdvertised:
        return t.qrActionNotAdvertised();
    case DesktopQrProblem::airportIdMissing:
        return t.qrAirportIdMissing();
    case DesktopQrProblem::middlewareNotConfigured:
        return t.qrMiddlewareNotConfigured();
    case DesktopQrProblem::initReplyInvalid:
        return t.qrInitReplyInvalid();
    case DesktopQrProblem::sessionBindingInvalid:
        return t.qrSessionBindingInvalid();
    case DesktopQrProblem::sessionInvalid:
        return t.qrDesktopSessionInvalid();
    case DesktopQrProblem::confirmAirportMismatch:
        return t.qrConfirmAirportMismatch();
    case DesktopQrProblem::unknownState:
        return t.qrUnknownState(error.detail());
    case DesktopQrProblem::keyReverified:
        return t.qrKeyReverified();
    case DesktopQrProblem::keyRecoveryFailed:
        return t.qrKeyRecoveryFailed();
    case DesktopQrProblem::bindingChanged:
        return t.qrBindingChanged();
    case DesktopQrProblem::stepFailed: {
        const QString step = error.step() == DesktopQrStep::generate ? t.qrGenerateStepFailed() : t.qrStatusStepFailed();
        switch (error.cause()) {
        case DesktopQrStepCause::networkTransient:
            return step + t.qrRetryNetworkTransient();
        case DesktopQrStepCause::networkDown:
            return step + t.qrRetryCheckNetwork();
        case DesktopQrStepCause::serviceUnavailable:
            return step + t.qrRetryServiceUnavailable();
        case DesktopQrStepCause::serviceCode:
            return step + t.qrRetryWithCode(error.serviceCode());
        case DesktopQrStepCause::unknown:
            break;
        }
        return step + t.qrRetryLater();
    }
    }
    return error.message();
}

QString DesktopQrPanel::errorText(const std::exception_ptr& error, const QString& fallback) const
{
    const UserVisibleError shown = presentUserVisibleError(error, AppLocalizations::of(this).unknownError());
    bool own = false;
    QString detail;
    try {
        std::rethrow_exception(error);
    } catch (const DesktopQrLoginException& e) {
        own = true;
        detail = problemText(e);
    } catch (...) {
        detail = shown.message;
    }
    detail = detail.trimmed();
    const QString first = detail.isEmpty() ? fallback : own ? detail : fallback + QStringLiteral("：") + detail;
    return first + QLatin1Char('\n') + traceLabel() + QStringLiteral(": ") + shown.traceId;
}

void DesktopQrPanel::stopTimers()
{
    m_pollTimer.cancel();
    m_countdownTimer.cancel();
    m_expiresAt.reset();
}

void DesktopQrPanel::cancelPending()
{
    ++m_generation;
    stopTimers();
    const std::optional<qint64> pending = std::exchange(m_pendingLoginGeneration, std::nullopt);
    const std::optional<QString> provisional = std::exchange(m_provisionalUserId, std::nullopt);
    if (provisional && m_neighbours.releaseUser)
        m_neighbours.releaseUser(*provisional);
    // A half-applied login of this panel is revoked; a later login or logout is left alone.
    if (pending && *pending == m_neighbours.sessionGeneration()) {
        const qint64 next = m_neighbours.invalidateSession();
        if (m_neighbours.revokeLogin)
            m_neighbours.revokeLogin(next);
    }
}

void DesktopQrPanel::startSession()
{
    if (m_loading)
        return;
    spawn(runStart(), QStringLiteral("desktop QR session"));
}

QCoro::Task<void> DesktopQrPanel::runStart()
{
    QPointer<DesktopQrPanel> self(this);
    const std::shared_ptr<DesktopQrLoginService> service = m_neighbours.service; // outlives the panel while this runs
    cancelPending();
    const int g = m_generation;
    const QString airport = m_neighbours.airportId();
    m_loading = true;
    m_message.reset();
    render();
    std::exception_ptr failure;
    QrLoginSession session;
    try {
        session = co_await service->startSession(airport);
        co_await service->checkSessionBinding(session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_generation != g)
        co_return;
    if (!failure && (m_neighbours.airportId() != airport || session.airportId != airport))
        failure = std::make_exception_ptr(DesktopQrLoginException(AppLocalizations::of(this).qrAirportChanged()));
    if (failure) {
        bool keyRecovered = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DesktopQrKeyRecoveryException&) {
            keyRecovered = true;
        } catch (...) {
        }
        if (keyRecovered && autoRestart(failure))
            co_return;
        m_session.reset();
        m_secondsLeft = 0;
        m_loading = false;
        m_message = errorText(failure, AppLocalizations::of(this).qrCodeGenerateFailed());
        render();
        co_return;
    }
    m_session = session;
    m_secondsLeft = int(session.expiresInSeconds);
    m_loading = false;
    m_message.reset();
    render();
    co_await poll(session, g);
    if (!self)
        co_return;
    if (isCurrent(g, session) && m_completedGeneration != g && !m_message) {
        QPointer<DesktopQrPanel> guard(this);
        m_pollTimer = Clock::instance().periodic(kPollEvery, this, [guard, session, g] {
            if (guard)
                spawn(guard->poll(session, g), QStringLiteral("desktop QR poll"));
        });
        startCountdown(session, g);
    }
}

void DesktopQrPanel::startCountdown(const QrLoginSession& session, int generation)
{
    const qint64 seconds = qBound<qint64>(0, session.expiresInSeconds, kMaxCountdownSeconds);
    m_secondsLeft = int(seconds);
    m_expiresAt = Clock::instance().monotonicNow() + Duration(seconds * 1000);
    m_countdownTimer = Clock::instance().periodic(kTick, this, [this, session, generation] { countdownTick(session, generation); });
    render();
}

void DesktopQrPanel::countdownTick(const QrLoginSession& session, int generation)
{
    if (!isCurrent(generation, session) || !m_expiresAt)
        return;
    const qint64 left = (*m_expiresAt - Clock::instance().monotonicNow()).count();
    const int shown = left > 0 ? int((left + 999) / 1000) : 0;
    if (shown == m_secondsLeft)
        return;
    if (shown > 0) {
        m_secondsLeft = shown;
    } else {
        cancelPending();
        m_secondsLeft = 0;
        m_message = AppLocalizations::of(this).qrCodeExpired();
    }
    render();
}

bool DesktopQrPanel::autoRestart(const std::exception_ptr& error)
{
    bool reverified = false;
    try {
        std::rethrow_exception(error);
    } catch (const DesktopQrKeyRecoveryException& e) {
        reverified = e.reverified();
    } catch (...) {
    }
    if (!reverified || m_autoRestarts != 0)
        return false;
    ++m_autoRestarts;
    m_session.reset();
    m_secondsLeft = 0;
    m_loading = false;
    m_message.reset();
    startSession();
    return true;
}

QCoro::Task<void> DesktopQrPanel::poll(QrLoginSession session, int g)
{
    if (m_pollingGeneration == g || m_applyingGeneration == g || !isCurrent(g, session))
        co_return;
    QPointer<DesktopQrPanel> self(this);
    const std::shared_ptr<DesktopQrLoginService> service = m_neighbours.service;
    m_pollingGeneration = g;
    std::exception_ptr failure;
    QrLoginStatus status;
    try {
        status = co_await service->queryStatus(session);
        co_await service->checkSessionBinding(session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    const AppLocalizations& l10n = AppLocalizations::of(this);
    if (failure) {
        bool bindingChanged = false;
        bool keyRecovery = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DesktopQrBindingChangedException&) {
            bindingChanged = true;
        } catch (const DesktopQrKeyRecoveryException&) {
            keyRecovery = true;
        } catch (...) {
        }
        if (bindingChanged) {
            if (isShownSession(g, session)) {
                cancelPending();
                m_message = errorText(failure, l10n.qrLoginStatusFailed()).section(QLatin1Char('\n'), 0, 0);
            }
        } else if (isCurrent(g, session)) {
            cancelPending();
            if (!(keyRecovery && autoRestart(failure)))
                m_message = errorText(failure, l10n.qrLoginStatusFailed());
        }
    } else if (isCurrent(g, session)) {
        switch (status.kind) {
        case DesktopQrLoginStatusKind::pending:
            break;
        case DesktopQrLoginStatusKind::confirmed:
            stopTimers();
            co_await applyConfirmedLogin(session, status, g);
            if (!self)
                co_return;
            break;
        case DesktopQrLoginStatusKind::consumed:
        case DesktopQrLoginStatusKind::unknown:
        case DesktopQrLoginStatusKind::notFound:
            cancelPending();
            m_secondsLeft = 0;
            m_message = status.kind == DesktopQrLoginStatusKind::consumed ? l10n.qrCodeAlreadyUsed()
                : status.kind == DesktopQrLoginStatusKind::unknown        ? l10n.qrSessionInvalid()
                                                                          : l10n.qrSessionNotFound();
            break;
        case DesktopQrLoginStatusKind::expired:
            cancelPending();
            m_secondsLeft = 0;
            m_message = l10n.qrCodeExpired();
            break;
        }
    }
    if (m_pollingGeneration == g)
        m_pollingGeneration.reset();
    render();
}

QCoro::Task<void> DesktopQrPanel::applyConfirmedLogin(QrLoginSession s, QrLoginStatus status, int g)
{
    if (!isCurrent(g, s))
        co_return;
    QPointer<DesktopQrPanel> self(this);
    if (status.sessionToken.isEmpty()) {
        m_message = AppLocalizations::of(this).qrLoginNoSession() + QLatin1Char('\n') + traceLabel() + QStringLiteral(": ")
            + presentUserVisibleError(
                QStringLiteral("confirmed QR response omitted session token"), AppLocalizations::of(this).unknownError())
                  .traceId;
        render();
        co_return;
    }
    m_applyingGeneration = g;
    m_message.reset();
    render();
    const std::shared_ptr<DesktopQrLoginService> service = m_neighbours.service;
    const Neighbours n = m_neighbours; // the steps below may outlive the panel
    std::exception_ptr failure;
    try {
        const Json user = AuthReplies::parseAuthUser(status.userInfo);
        const QString accountId = accountIdOf(user).value_or(QString());
        co_await service->checkSessionBinding(s);
        co_await n.ensureKey();
        co_await service->checkSessionBinding(s);
        if (self && isCurrent(g, s)) {
            const qint64 G = n.invalidateSession();
            m_pendingLoginGeneration = G;
            const auto stillThis = [self, g, s, G, n] { return self && self->isCurrent(g, s) && n.sessionGeneration() == G; };
            co_await n.applyIdentity(G, status.sessionToken, accountId);
            co_await service->checkDeviceAndConfig(s);
            if (stillThis()) {
                try {
                    co_await n.clearNodeCache();
                } catch (...) {
                    // A failed node cache clear does not stop the login.
                }
                n.putUserInfo(user, G);
                co_await service->checkDeviceAndConfig(s);
                if (stillThis()) {
                    m_provisionalUserId = accountId;
                    bool bound = true;
                    try {
                        bound = co_await n.bindUser(accountId, stillThis);
                    } catch (...) {
                        bound = true; // a failed persist of the user id does not stop the login
                    }
                    if (bound) {
                        co_await service->checkDeviceAndConfig(s);
                        if (stillThis())
                            co_await finishLogin(s, g, G);
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        bool bindingChanged = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DesktopQrBindingChangedException&) {
            bindingChanged = true;
        } catch (...) {
        }
        if (bindingChanged && isShownSession(g, s)) {
            cancelPending();
            m_message = AppLocalizations::of(this).qrBindingChanged();
        } else if (!bindingChanged && isCurrent(g, s)) {
            m_message = errorText(failure, AppLocalizations::of(this).qrLoginFailed());
        }
    }
    if (m_applyingGeneration == g)
        m_applyingGeneration.reset();
    render();
}

QCoro::Task<void> DesktopQrPanel::finishLogin(QrLoginSession s, int g, qint64 loginGeneration)
{
    QPointer<DesktopQrPanel> self(this);
    const std::shared_ptr<DesktopQrLoginService> service = m_neighbours.service;
    const std::function<qint64()> sessionGeneration = m_neighbours.sessionGeneration;
    co_await service->clearSessionJournal(s);
    if (!self || !isCurrent(g, s) || sessionGeneration() != loginGeneration)
        throw DesktopQrBindingChangedException();
    m_pendingLoginGeneration.reset();
    m_provisionalUserId.reset();
    m_completedGeneration = g;
    if (m_loggedIn)
        m_loggedIn();
    if (m_neighbours.refreshAirport)
        m_neighbours.refreshAirport();
}

void DesktopQrPanel::render()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_refresh->setSurfaceEnabled(!m_loading && m_applyingGeneration != m_generation);
    if (m_loading) {
        m_box->setCurrentWidget(m_spinner);
    } else if (!m_session) {
        m_box->setCurrentWidget(m_placeholder);
    } else {
        auto* code = qobject_cast<QrCodeView*>(m_code);
        if (!code || code->text() != m_session->qrContent) {
            if (m_code)
                m_code->deleteLater();
            auto* holder = new QWidget;
            auto* layout = new QVBoxLayout(holder);
            auto* view = new QrCodeView(m_session->qrContent, kCodeSize, holder);
            view->setObjectName(QStringLiteral("auth_qr_code"));
            layout->addWidget(view, 0, Qt::AlignCenter);
            m_box->addWidget(holder);
            m_code = view;
        }
        m_box->setCurrentWidget(m_code->parentWidget());
    }
    m_validity->setVisible(m_session.has_value());
    m_validity->setText(l10n.qrValidFor(m_secondsLeft));
    m_finishing->setVisible(m_applyingGeneration == m_generation);
    m_messageLabel->setVisible(m_message.has_value());
    m_messageLabel->setText(m_message.value_or(QString()));
}
