#pragma once

// What a root-shell sub-page shows below its header, under the sub-page's key: the connection
// history viewer, the tools page, the rule subscriptions page, the support chat (embedded, with
// the selected node's name), the devices page (embedded: the sub-page's header is its own), and
// the honest "not available yet" view for the pages that are not built yet.
//
// Threads: main thread.

#include "app/pages/rules/list/rule_sub_list.h"
#include "app/pages/tools/tools_page.h"
#include "app/presenters/sub_page.h"

#include <QString>

#include <optional>

class DeviceManager;
class QWidget;
class SettingsService;

class SubPageFactory {
public:
    struct Services {
        SettingsService* settings = nullptr; // the connection history's; nullptr: SettingsService::instance()
        DeviceManager* devices = nullptr; // the devices page's; nullptr: DeviceManager::instance()
        ToolsPage::Dependencies tools;
        RuleSubList::Dependencies rules;
    };

    SubPageFactory() = default;
    explicit SubPageFactory(Services services);

    // The installed factory, else one over the process's services.
    static SubPageFactory& instance();
    // For tests; nullptr restores the process's one.
    static void setInstance(SubPageFactory* factory);

    // chatNode: the node selected in the shell, for the support chat's diagnostics.
    QWidget* build(SubPage page, const QString& key, const QString& title, QWidget* parent,
        const std::optional<QString>& chatNode = std::nullopt) const;

private:
    Services m_services;
};
