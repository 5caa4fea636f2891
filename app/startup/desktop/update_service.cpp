#include "app/startup/desktop/update_service.h"

#include "app/api/query_client.h"
#include "app/identity/os_version.h"
#include "app/log/secure_logger.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/startup/desktop/app_runtime_info.h"
#include "app/storage/process_preferences.h"

namespace {

const QString kSkipKey = QStringLiteral("update_last_skip_time");

QCoro::Task<Json> productionQuery(QString op, Json params)
{
    co_return co_await QueryClient::instance().query(op, std::move(params));
}

QCoro::Task<QString> loadedVersion()
{
    co_await AppRuntimeInfo::instance().load();
    co_return AppRuntimeInfo::instance().info().version;
}

UpdateInfo::LinkFilter& productionLinkFilter()
{
    static UpdateInfo::LinkFilter filter;
    return filter;
}

QString updateServiceFlag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

UpdateService::UpdateService(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
}

UpdateService& UpdateService::instance()
{
    static UpdateService* service = new UpdateService([] {
        Dependencies d;
        d.query = [](QString op, Json params) { return productionQuery(std::move(op), std::move(params)); };
        d.appVersion = [] { return toFuture(loadedVersion()); };
        d.osVersion = [] { return OsVersion::current().productName; };
        d.preferences = ProcessPreferences::source();
        d.acceptLink = &UpdateService::productionAcceptsLink;
        return d;
    }());
    return *service;
}

void UpdateService::installProductionLinkFilter(UpdateInfo::LinkFilter filter)
{
    productionLinkFilter() = std::move(filter);
}

bool UpdateService::productionAcceptsLink(const QString& url)
{
    const UpdateInfo::LinkFilter& filter = productionLinkFilter();
    return filter && filter(url);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkUpdate()
{
    const QString version = co_await m_deps.appVersion();
    const int versionCode = versionCodeOf(version);
    QString os = m_deps.osVersion ? m_deps.osVersion() : QString();
    os.remove(QLatin1Char('"')).remove(QLatin1Char('(')).remove(QLatin1Char(')'));
    const QString platform = QString::fromLatin1(kHostPlatformName);
    appLog(QStringLiteral("[UpdateService] Checking update: platform=%1, version=%2, versionCode=%3, os=%4")
               .arg(platform, version)
               .arg(versionCode)
               .arg(os));
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["platform"] = platform.toStdString();
        params["version_code"] = versionCode;
        params["os_version"] = os.toStdString();
        const Json reply = co_await m_deps.query(QStringLiteral("app.check_update"), std::move(params));
        const UpdateInfo info = UpdateInfo::fromJson(reply, m_deps.acceptLink);
        appLog(QStringLiteral("[UpdateService] Result: hasUpdate=%1, force=%2, latest=%3")
                   .arg(updateServiceFlag(info.hasUpdate), updateServiceFlag(info.force), info.latestVersion));
        co_return info;
    } catch (...) {
        failure = std::current_exception();
    }
    appLog(QStringLiteral("[UpdateService] Check failed: ") + describeException(failure));
    co_return std::nullopt;
}

QCoro::Task<bool> UpdateService::shouldPrompt()
{
    const std::shared_ptr<PreferencesStore> store = co_await m_deps.preferences();
    const qint64 last = store->getInt(kSkipKey).value_or(0);
    co_return clock().wallNowMs() - last > kSkipWindowMs;
}

QCoro::Task<void> UpdateService::recordSkip()
{
    const std::shared_ptr<PreferencesStore> store = co_await m_deps.preferences();
    co_await store->setInt(kSkipKey, clock().wallNowMs());
}
