#pragma once

// The shell's account state over a scripted query client: one facade, one session cache fake,
// a tenant and a shown flag the test changes, and a node list load that counts its calls.

#include "app/api/tarn_v2_api.h"
#include "app/plans/tarn_v2_core_api.h"
#include "app/presenters/shell_account_data.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_session_cache.h"
#include "tests/support/fixtures.h"

#include <memory>

class AccountStateRig : public VirtualTimeTest {
protected:
    AccountStateRig()
    {
        TarnV2Api::Dependencies apiDeps;
        apiDeps.query = &query;
        apiDeps.sessions = &sessions;
        TarnV2CoreApi::Dependencies deps;
        deps.ownedApi = std::make_shared<TarnV2Api>(apiDeps);
        deps.query = &query;
        deps.sessions = &sessions;
        deps.putCaps = [this](const Json& caps, qint64 generation) {
            if (generation != sessions.currentGeneration)
                return false;
            storedCaps = caps;
            return true;
        };
        deps.consolePrint = [this](const QString& line) { printed.append(line); };
        api = std::make_shared<TarnV2CoreApi>(deps);

        account = std::make_unique<ShellAccountData>(neighbours());

        query.answers[QStringLiteral("user.info")]
            = Json { { "u", Json { { "plan_id", 1 }, { "email", "demo@example.com" }, { "expired_at", 0 }, { "transfer_enable", 0 } } } };
        query.answers[QStringLiteral("user.sub")] = Json { { "entitlement_generation", 1 } };
        query.answers[QStringLiteral("plan.list")] = Json { { "items", Json::array({ Json { { "id", 1 }, { "name", "Demo" } } }) } };
    }

    ShellAccountData::Neighbours neighbours()
    {
        ShellAccountData::Neighbours n;
        n.api = api;
        n.sessionGeneration = [this] { return sessions.currentGeneration; };
        n.putSubscriptionInfo = [this](const AccountSubscription& s, qint64 generation) {
            if (generation != sessions.currentGeneration)
                return false;
            cachedSubscription = s;
            return true;
        };
        n.clearSubscriptionInfo = [this] {
            cachedSubscription.reset();
            ++subscriptionClears;
        };
        n.tenantId = [this] { return tenant; };
        n.isShown = [this] { return shown; };
        n.loadNodesForced = [this](QString t) {
            ++nodeLoads;
            loadTenants.append(t);
            if (holdNodes) {
                heldNodes.push_back({});
                return heldNodes.back().future();
            }
            return Future<ShellAccountData::NodeLoadOutcome>::ready(nodeOutcome);
        };
        n.noSubscriptionText = [] { return QStringLiteral("No subscription"); };
        n.consolePrint = [this](const QString& line) { printed.append(line); };
        n.appLog = [this](const QString& line) { logs.append(line); };
        n.clock = &clock();
        return n;
    }

    void setInfo(Json u) { query.answers[QStringLiteral("user.info")] = Json { { "u", std::move(u) } }; }
    void setGeneration(qint64 g) { query.answers[QStringLiteral("user.sub")] = Json { { "entitlement_generation", g } }; }

    FakeQueryClient query;
    FakeSessionCache sessions;
    std::shared_ptr<TarnV2CoreApi> api;
    std::unique_ptr<ShellAccountData> account;
    QString tenant = QStringLiteral("AIRPORT_3B71E9D04A62");
    bool shown = true;
    ShellAccountData::NodeLoadOutcome nodeOutcome { true, false };
    bool holdNodes = false;
    std::deque<Completer<ShellAccountData::NodeLoadOutcome>> heldNodes;
    int nodeLoads = 0;
    QStringList loadTenants;
    std::optional<AccountSubscription> cachedSubscription;
    int subscriptionClears = 0;
    std::optional<Json> storedCaps;
    QStringList printed;
    QStringList logs;
};
