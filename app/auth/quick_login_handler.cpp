#include "app/auth/quick_login_handler.h"

#include "app/api/airport_service.h"
#include "app/api/api_exception.h"
#include "app/api/deployment_values.h"
#include "app/auth/auth_api.h"
#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

QrLoginError invalidLink()
{
    return QrLoginError(QrLoginReason::invalidLink);
}

QuickLoginHandler::Dependencies productionDependencies()
{
    QuickLoginHandler::Dependencies d;
    d.tokenLogin = [](QString token, QString airport) { return AuthApi::instance().tokenLogin(std::move(token), std::move(airport)); };
    d.confirmDesktop = [](QString sid, QString airport) { return AuthApi::instance().confirmDesktop(std::move(sid), std::move(airport)); };
    d.currentAirport = [] { return AirportService::instance().airportId(); };
    d.airportLocked = true;
    d.buildAirportId = DeploymentValues::defaultAirportId().trimmed();
    d.refreshAirportQuietly = [] {
        auto quietly = []() -> QCoro::Task<void> {
            try {
                auto refreshing = AirportService::instance().refresh();
                co_await std::move(refreshing);
            } catch (...) {
                // A later start refreshes again; the sign-in already stands.
            }
        };
        spawn(quietly(), QStringLiteral("airport refresh after a link login"));
    };
    return d;
}

} // namespace

QuickLoginHandler::QuickLoginHandler(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QuickLoginHandler& QuickLoginHandler::production()
{
    static QuickLoginHandler handler(productionDependencies());
    return handler;
}

QString QuickLoginHandler::currentAirport() const
{
    const QString airport = m_deps.currentAirport ? m_deps.currentAirport().trimmed() : QString();
    return airport.isEmpty() ? m_deps.buildAirportId : airport;
}

QrLoginError QuickLoginHandler::fromApi(const EncryptedHttpException& error)
{
    return fromApi(error.serviceCode(), error.message(), error.traceId(), error.problem(), error.serviceMessage());
}

QrLoginError QuickLoginHandler::fromApi(const ApiException& error)
{
    return fromApi(error.serviceCode(), error.message(), error.traceId(), error.problem(), error.serviceMessage());
}

QrLoginError QuickLoginHandler::fromApi(
    qint64 code, const QString& message, const QString& traceId, EncryptedHttpProblem problem, const QString& serviceMessage)
{
    QrLoginError result = [&] {
        switch (code) {
        case 2001:
            return QrLoginError(QrLoginReason::codeExpired, QStringLiteral("4002"));
        case 4001:
            return QrLoginError(QrLoginReason::invalidLink, QStringLiteral("8002"));
        case 4003:
            return QrLoginError(QrLoginReason::serviceUnavailable, QStringLiteral("8006"));
        default:
            return QrLoginError(message, QString::number(code), problem, serviceMessage);
        }
    }();
    if (!traceId.isEmpty())
        result.setTraceId(traceId);
    return result;
}

QCoro::Task<QString> QuickLoginHandler::consumeTokenLogin(QString text_)
{
    const LoginLink link = LoginLink::parse(text_);
    if (link.kind != QuickLoginKind::tokenLogin)
        throw invalidLink();
    if (m_deps.airportLocked && !m_deps.buildAirportId.isEmpty() && link.airportId != m_deps.buildAirportId)
        throw QrLoginError(QrLoginReason::otherAirportBuild);
    if (currentAirport() != link.airportId)
        throw QrLoginError(QrLoginReason::crossAirportUnsupported);
    Json user;
    try {
        auto login = m_deps.tokenLogin(link.token, link.airportId);
        user = co_await std::move(login);
    } catch (const EncryptedHttpException& e) {
        throw fromApi(e);
    } catch (const ApiException& e) {
        throw fromApi(e);
    }
    if (m_deps.refreshAirportQuietly)
        m_deps.refreshAirportQuietly();
    const auto email = user.is_object() ? user.find("email") : user.end();
    co_return email != user.end() && email->is_string() ? toQString(email->get<std::string>()) : QString();
}

QCoro::Task<void> QuickLoginHandler::confirmDesktopLink(QString text_, QString confirmAirport)
{
    const LoginLink link = LoginLink::parse(text_);
    if (link.kind != QuickLoginKind::desktopConfirm)
        throw invalidLink();
    const QString current = currentAirport();
    if (current.isEmpty())
        throw QrLoginError(QrLoginReason::airportNotConfigured);
    if (confirmAirport.trimmed() != current)
        throw QrLoginError(QrLoginReason::airportSwitchedDuringConfirm);
    if (!link.airportId.isEmpty() && link.airportId != current)
        throw QrLoginError(QrLoginReason::airportMismatch);
    try {
        auto confirm = m_deps.confirmDesktop(link.sid, current);
        co_await std::move(confirm);
    } catch (const EncryptedHttpException& e) {
        throw fromApi(e);
    } catch (const ApiException& e) {
        throw fromApi(e);
    }
}
