#include "app/shell/root/sub_page_factory.h"

#include "app/bundles/bundle_runtime.h"
#include "app/bundles/screens/bundle_runtime_details_page.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/identity/screens/device_management_page.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/root/unavailable_page.h"
#include "app/storage/settings_service.h"
#include "app/support/screens/cs_chat_page.h"
#include "app/telemetry/screens/connection_history_view.h"

#include <QVBoxLayout>

namespace {

SubPageFactory* g_installed = nullptr;

QWidget* keyed(const QString& key, QWidget* parent, const std::function<QWidget*(QWidget*)>& content)
{
    auto* holder = new QWidget(parent);
    holder->setObjectName(key);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content(holder));
    return holder;
}

} // namespace

SubPageFactory::SubPageFactory(Services services)
    : m_services(std::move(services))
{
}

SubPageFactory& SubPageFactory::instance()
{
    static SubPageFactory process;
    return g_installed ? *g_installed : process;
}

void SubPageFactory::setInstance(SubPageFactory* factory)
{
    g_installed = factory;
}

QWidget* SubPageFactory::build(
    SubPage page, const QString& key, const QString& title, QWidget* parent, const std::optional<QString>& chatNode) const
{
    switch (page) {
    case SubPage::connectionHistory: {
        SettingsService& settings = m_services.settings ? *m_services.settings : SettingsService::instance();
        return keyed(key, parent, [&settings](QWidget* holder) { return new ConnectionHistoryView(settings, holder); });
    }
    case SubPage::tools:
        return keyed(key, parent, [this](QWidget* holder) { return new ToolsPage(m_services.tools, holder); });
    case SubPage::ruleSubscription:
        return keyed(key, parent, [this](QWidget* holder) { return new RuleSubList(m_services.rules, holder); });
    case SubPage::customerService:
        return keyed(key, parent, [&chatNode](QWidget* holder) { return new CsChatPage({ chatNode, true }, holder); });
    case SubPage::deviceManagement:
        return keyed(key, parent, [this](QWidget* holder) { return new DeviceManagementPage(true, m_services.devices, nullptr, holder); });
    case SubPage::bundleRuntimeDetails:
        return keyed(key, parent, [](QWidget* holder) {
            BundleRuntimeDetailsPage::Setup setup;
            setup.runtime = &BundleRuntime::instance();
            setup.capability = [] { return KilnFfiBindings::bundleRuntimeCapabilityOfCore(); };
            setup.chinese = isChineseLocale();
            setup.embedded = true;
            return new BundleRuntimeDetailsPage(std::move(setup), holder);
        });
    default:
        return new UnavailablePage(key, title, parent);
    }
}
