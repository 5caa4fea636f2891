#include "app/shell/kit/user_visible_error_environment.h"

#include "app/api/api_exception.h"
#include "app/api/deployment_values.h"
#include "app/log/error_journal.h"
#include "app/log/log_redaction.h"
#include "app/pages/rules/texts/rule_texts.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/exception_type_name.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>

namespace {

UserVisibleNetworkFault faultOf(const SocketError& error)
{
    if (error.isHostLookup())
        return UserVisibleNetworkFault::hostLookup;
    if (error.osCode() == ECONNRESET)
        return UserVisibleNetworkFault::connectionReset;
    return UserVisibleNetworkFault::none;
}

} // namespace

UserVisibleErrorFacts UserVisibleErrorEnvironment::describe(const std::exception_ptr& error) const
{
    UserVisibleErrorFacts facts;
    facts.typeName = exceptionTypeName(error);
    if (!error)
        return facts;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        facts.kind = UserVisibleErrorKind::api;
        facts.message = encryptedHttpProblemText(e.problem(), e.message(), e.serviceMessage());
        facts.code = static_cast<int>(e.serviceCode());
        facts.httpStatus = e.replyStatus();
        facts.peerText = e.problem() == EncryptedHttpProblem::serviceStated;
    } catch (const EncryptedHttpException& e) {
        facts.kind = UserVisibleErrorKind::encryptedHttp;
        facts.message = encryptedHttpProblemText(e.problem(), e.message(), e.serviceMessage());
        facts.code = static_cast<int>(e.serviceCode());
        facts.httpStatus = e.replyStatus();
        facts.peerText = e.problem() == EncryptedHttpProblem::serviceStated;
    } catch (const DeviceLimitReachedException& e) {
        facts.kind = UserVisibleErrorKind::replyCode;
        facts.message = e.message();
        facts.peerText = true;
    } catch (const DeviceKickedException& e) {
        facts.kind = UserVisibleErrorKind::replyCode;
        facts.message = e.message();
        facts.peerText = true;
    } catch (const ApiRealityRequestUncertain& e) {
        facts.kind = UserVisibleErrorKind::requestUncertain;
        facts.message = e.message();
    } catch (const TimeoutError& e) {
        facts.kind = UserVisibleErrorKind::timeout;
        facts.network = UserVisibleNetworkFault::timeout;
        facts.message = e.message();
    } catch (const RuleSubscriptionConnectBlocked& e) {
        facts.message = ruleConnectBlockedText(AppLocalizations::of(), e);
    } catch (const TlsError& e) {
        facts.network = e.certificateRefused() ? UserVisibleNetworkFault::certificate : UserVisibleNetworkFault::tlsHandshake;
        facts.message = QString::fromUtf8(e.what());
    } catch (const TetherNetworkException& e) {
        facts.network = faultOf(e.cause());
        facts.requestUrl = e.uri();
        facts.message = QString::fromUtf8(e.what());
    } catch (const SocketError& e) {
        facts.network = faultOf(e);
        facts.message = QString::fromUtf8(e.what());
    } catch (const AppError& e) {
        facts.message = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        facts.message = QString::fromUtf8(e.what());
        facts.peerText = true;
    } catch (...) {
        facts.message = QStringLiteral("unknown error");
    }
    return facts;
}

QString UserVisibleErrorEnvironment::redactSensitive(const QString& text) const
{
    return ::redactSensitive(text);
}

void UserVisibleErrorEnvironment::journalAppend(const QString& category, const QString& line)
{
    ErrorJournal::instance().append(category, line);
}

QString UserVisibleErrorEnvironment::labelledTraceId(const QString& label) const
{
    static const QRegularExpression outside(QStringLiteral("[^a-z0-9_-]+"));
    QString slug = label.trimmed().toLower();
    slug.replace(outside, QStringLiteral("-"));
    while (slug.startsWith(QLatin1Char('-')))
        slug.remove(0, 1);
    while (slug.endsWith(QLatin1Char('-')))
        slug.chop(1);
    slug = slug.left(48);
    const QString id = QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, QLatin1Char('0'));
    return slug.isEmpty() ? id : slug + QLatin1Char('-') + id;
}

QStringList UserVisibleErrorEnvironment::allowedDownloadHosts() const
{
    return downloadHostsForPlatform(QString::fromLatin1(kHostPlatformName));
}

QStringList downloadHostsForPlatform(const QString& platform)
{
    QStringList hosts { DeploymentValues::downloadHost() };
    const QString name = platform.toLower();
    if (name == QLatin1String("android"))
        hosts << DeploymentValues::androidStoreHost();
    else if (name == QLatin1String("ios") || name == QLatin1String("macos"))
        hosts << DeploymentValues::appleStoreHost();
    return hosts;
}

namespace {
UserVisibleErrorEnvironment*& installedEnvironment()
{
    static UserVisibleErrorEnvironment* environment = nullptr;
    return environment;
}

UserVisibleErrorReporter& reporterSlot()
{
    static UserVisibleErrorReporter reporter;
    return reporter;
}
} // namespace

UserVisibleErrorEnvironment& UserVisibleErrorEnvironment::instance()
{
    if (installedEnvironment())
        return *installedEnvironment();
    static UserVisibleErrorEnvironment defaults;
    return defaults;
}

void UserVisibleErrorEnvironment::setInstance(UserVisibleErrorEnvironment* environment)
{
    installedEnvironment() = environment;
}

void setUserVisibleErrorReporter(UserVisibleErrorReporter reporter)
{
    reporterSlot() = std::move(reporter);
}

const UserVisibleErrorReporter& userVisibleErrorReporter()
{
    return reporterSlot();
}
