#include "app/pages/settings/profile_tab.h"

#include "app/identity/device_manager.h"
#include "app/presenters/account_figures.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/shell_account_data.h"
#include "app/runtime/app_error.h"
#include "app/startup/desktop/app_runtime_info.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"

namespace {

class AccountNotLoaded : public AppError {
public:
    AccountNotLoaded()
        : AppError(QStringLiteral("account_not_loaded"), QStringLiteral("the subscription or the user info could not be loaded"))
    {
    }
};

Future<void> reloadAccount(ShellAccountData* account)
{
    Completer<void> done;
    const Future<ShellAccountData::AccountLoadResult> load = account->reloadAccountData();
    load.onReady([load, done]() mutable {
        if (load.hasError())
            done.fail(load.error());
        else if (!load.result().complete)
            done.failWith(AccountNotLoaded());
        else
            done.complete();
    });
    return done.future();
}

} // namespace

QWidget* buildProfileTab(RootShellState& state, ProfilePage::Actions actions, QWidget* parent)
{
    ShellAccountData* account = &state.account();
    ProfileSource::Neighbours n;
    n.figures = [account]() -> const AccountFigures& { return account->figures(); };
    n.reloadAccount = [account] { return reloadAccount(account); };
    n.deviceList = [] { return DeviceManager::instance().deviceList(); };
    n.cachedDevices = []() -> std::optional<std::pair<int, int>> {
        SessionCache& cache = SessionCache::instance();
        const std::shared_ptr<const Json> devices = cache.devices();
        if (!devices || !devices->is_array() || !cache.deviceLimit())
            return std::nullopt;
        int online = 0;
        for (const Json& device : *devices)
            online += device.is_object() && device.value("is_online", false) ? 1 : 0;
        return std::pair(online, *cache.deviceLimit());
    };
    n.storeDevices = [](const DeviceListResult& result) {
        Json list = Json::array();
        for (const DeviceInfo& device : result.devices)
            list.push_back(device.toJson());
        SessionCache::instance().putDevices(list, int(result.maxDevices));
    };
    n.appVersion = [] { return AppRuntimeInfo::instance().info().version; };
    n.coreVersion = [] { return AppRuntimeInfo::instance().info().coreVersion; };
    // The source lives with the page.
    auto* source = new ProfileSource(std::move(n));
    QObject::connect(account, &ShellAccountData::changed, source, &ProfileSource::notifyChanged);
    QObject::connect(&AppRuntimeInfo::instance(), &AppRuntimeInfo::infoChanged, source, &ProfileSource::notifyChanged);
    auto* page = new ProfilePage(std::move(actions), source, &SettingsService::instance(), parent);
    source->setParent(page);
    return page;
}
