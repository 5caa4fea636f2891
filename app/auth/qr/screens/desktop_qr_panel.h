#pragma once

// The sign-in screen's desktop QR login: starts a session, shows its QR code with a countdown,
// polls it every 2 s, and once the phone confirmed, applies the new login (session cache,
// session bundle, node cache, the device manager's user) and calls loggedIn. Leaving the panel
// or refreshing the code cancels what is pending, including a login applied only in part.
//
// Threads: main thread. A generation, advanced by every cancel, turns every continuation of an
// earlier session into a no-op.

#include "app/auth/qr/qr_login_types.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class DesktopQrLoginException;
class DesktopQrLoginService;
class ThemedLabel;
class QStackedLayout;
class TapSurface;

class DesktopQrPanel : public QWidget {
    Q_OBJECT
public:
    struct Neighbours {
        std::shared_ptr<DesktopQrLoginService> service;
        std::function<QString()> airportId;
        std::function<qint64()> configGeneration;
        std::function<qint64()> sessionGeneration;
        std::function<qint64()> invalidateSession; // SessionCache.invalidate: the new generation
        std::function<QCoro::Task<void>()> ensureKey; // KeyManager.getKey
        // applyQrLoginIdentity: the session bundle of the confirmed login.
        std::function<QCoro::Task<void>(qint64 generation, QString token, QString accountId)> applyIdentity;
        std::function<QCoro::Task<void>()> clearNodeCache;
        std::function<bool(const Json& user, qint64 generation)> putUserInfo;
        std::function<QCoro::Task<bool>(QString accountId, std::function<bool()> stillValid)> bindUser;
        std::function<void(QString accountId)> releaseUser; // not awaited
        // Clears the session of a cancelled login made at generation; not awaited.
        std::function<void(qint64 generation)> revokeLogin;
        std::function<void()> refreshAirport; // not awaited
    };

    static Neighbours productionNeighbours();

    // What a failure of the QR login says to the user, in the application's language.
    static QString problemText(const DesktopQrLoginException& error);

    DesktopQrPanel(std::function<void()> back, std::function<void()> loggedIn, Neighbours neighbours, QWidget* parent = nullptr);
    ~DesktopQrPanel() override;

    // As wide as the card may be (560), and as tall as that width needs: a column that centres
    // the panel gives it this width where it has room.
    QSize sizeHint() const override;

    void startSession();
    void cancelPending();

    const std::optional<QrLoginSession>& session() const { return m_session; }
    int secondsLeft() const { return m_secondsLeft; }
    bool isLoading() const { return m_loading; }
    const std::optional<QString>& message() const { return m_message; }
    int generation() const { return m_generation; }
    bool isApplying() const { return m_applyingGeneration == m_generation; }
    int autoRestarts() const { return m_autoRestarts; }

    // The text of a failure: the service's own text or the fallback, and a trace-id line.
    QString errorText(const std::exception_ptr& error, const QString& fallback) const;

private:
    QCoro::Task<void> runStart();
    QCoro::Task<void> poll(QrLoginSession session, int generation);
    QCoro::Task<void> applyConfirmedLogin(QrLoginSession session, QrLoginStatus status, int generation);
    QCoro::Task<void> finishLogin(QrLoginSession session, int generation, qint64 loginGeneration);
    void startCountdown(const QrLoginSession& session, int generation);
    void countdownTick(const QrLoginSession& session, int generation);
    void stopTimers();
    bool autoRestart(const std::exception_ptr& error);
    bool isShownSession(int generation, const QrLoginSession& session) const;
    bool isCurrent(int generation, const QrLoginSession& session) const;
    QString traceLabel() const;
    void render();

    std::function<void()> m_back;
    std::function<void()> m_loggedIn;
    Neighbours m_neighbours;

    std::optional<QrLoginSession> m_session;
    TimerHandle m_pollTimer;
    TimerHandle m_countdownTimer;
    std::optional<Duration> m_expiresAt; // on the monotonic clock
    int m_secondsLeft = 0;
    bool m_loading = false;
    int m_generation = 0;
    std::optional<int> m_pollingGeneration;
    std::optional<int> m_applyingGeneration;
    std::optional<int> m_completedGeneration;
    std::optional<qint64> m_pendingLoginGeneration;
    std::optional<QString> m_provisionalUserId;
    std::optional<QString> m_message;
    int m_autoRestarts = 0;

    TapSurface* m_refresh;
    QStackedLayout* m_box;
    QWidget* m_spinner;
    QWidget* m_placeholder;
    QWidget* m_code = nullptr;
    ThemedLabel* m_validity;
    ThemedLabel* m_finishing;
    ThemedLabel* m_messageLabel;
};
