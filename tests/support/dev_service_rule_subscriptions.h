#pragma once

// A RuleSubscriptions as the application builds it over the service API, pointed at a
// DevServiceProcess and signed in as one device; its preferences live in memory and its blob
// cache in a directory the test gives. Needs the developer configuration exported first.

#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rule_sets/tarn_rule_set_api.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_process.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"

#include <memory>

class DevServiceRuleSubscriptions {
public:
    DevServiceRuleSubscriptions(const DevServiceProcess& service, const QString& device, QString supportDirectory)
        : client(service, device)
        , api(client.api())
        , m_directory(std::move(supportDirectory))
    {
        access.origin = service.apiOrigin();
        access.deviceId = device;
        access.keyId = client.keys.currentKeyId;
        access.token = client.keys.token.value_or(QString());
        RuleSubscriptions::Neighbours n { account, api, fakePreferencesSource(store), fetcher, [this] { return m_directory; } };
        subscriptions = std::make_unique<RuleSubscriptions>(n);
    }

    // Signed in and the tenant's configuration loaded.
    bool ready() { return client.signedIn() && client.bootstrap(); }

    // Takes every group but the account's seed off the service, so each test starts alike.
    void removeAllButSeed()
    {
        const RuleSubscriptionListReply listed = awaitTaskReal(api.listRuleSubscriptions(), 20000);
        for (const RuleSubscription& s : listed.subscriptions)
            if (s.id != QStringLiteral("sub_seed_streaming"))
                awaitTaskReal(api.removeRuleSubscription(s.id), 20000);
    }

    // A user-managed group made on the service with these entries; its id.
    QString createGroup(const QString& name, const RuleEntryList& entries)
    {
        static int made = 0;
        const QString operation = QStringLiteral("test-create-%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++made);
        return awaitTaskReal(api.createRuleSubscriptionFromEntries(operation, name, RuleSubscriptionAction::direct, entries), 30000).id;
    }

    DevServiceApiClient client;
    TarnRuleSetApi api;
    FakeRuleAccountContext account;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    FakeRuleBlobAccess access;
    RuleBlobFetcher fetcher { access };
    std::unique_ptr<RuleSubscriptions> subscriptions;

private:
    QString m_directory;
};
