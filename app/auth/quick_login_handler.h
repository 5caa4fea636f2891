#pragma once

// What a login link leads to once the user confirmed it: the token login of a "login" link,
// which must name this build's airport and the current one, and the confirmation of another
// desktop's QR login, which must belong to the airport that was current when the dialog
// opened. The service's refusals become the texts users see.
//
// Main thread.

#include "app/auth/login_link.h"
#include "app/auth/qr_login_error.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>

class ApiException;
class EncryptedHttpException;

class QuickLoginHandler {
public:
    struct Dependencies {
        // TarnV2Api.tokenLogin (the user object) and confirmDesktop.
        std::function<QCoro::Task<Json>(QString token, QString airportId)> tokenLogin;
        std::function<QCoro::Task<void>(QString sid, QString airportId)> confirmDesktop;
        // AirportService.airportId, the built-in tenant when none is set.
        std::function<QString()> currentAirport;
        // This build serves one airport: token links of another are refused.
        bool airportLocked = true;
        QString buildAirportId;
        // AirportService.refresh, started after a link login; its failures are ignored.
        std::function<void()> refreshAirportQuietly;
    };

    explicit QuickLoginHandler(Dependencies deps);
    static QuickLoginHandler& production();

    QString currentAirport() const;
    // The account's e-mail (empty when the service names none).
    QCoro::Task<QString> consumeTokenLogin(QString text);
    // confirmAirport: the airport that was current when the user was asked.
    QCoro::Task<void> confirmDesktopLink(QString text, QString confirmAirport);

    // 2001, 4001 and 4003 read as expiry, invalid link and unavailable service; any other code
    // keeps the service's message. The trace id travels along.
    static QrLoginError fromApi(const EncryptedHttpException& error);
    static QrLoginError fromApi(const ApiException& error);
    static QrLoginError fromApi(qint64 code, const QString& message, const QString& traceId,
        EncryptedHttpProblem problem = EncryptedHttpProblem::serviceStated, const QString& serviceMessage = {});

private:
    Dependencies m_deps;
};
