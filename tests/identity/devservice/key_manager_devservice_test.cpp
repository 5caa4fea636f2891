#include "app/api/scoped_identity_storage.h"
#include "app/identity/key_manager.h"
#include "app/identity/key_operation_errors.h"
#include "app/platform/crypto.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

class KeyManagerDevserviceTest : public DevServiceSuite<::testing::Test, 23> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/requests"));
        device = QStringLiteral("0123456789abcdef0123456789abcd") + QString::number(10 + ++devices);
        storage.put(QStringLiteral("device_id"), device);
        connector = std::make_unique<SocketConnector>(
            [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return roots.configuration(); });
        tether = std::make_unique<TetherClient>(connector.get());
        KeyManager::Dependencies deps;
        deps.storage = &storage;
        deps.sessions = &sessions;
        deps.airportId = [] { return kTenant; };
        deps.airportGeneration = [] { return qint64(1); };
        deps.trustedOrigin = [] { return std::optional<QString>(service->apiOrigin()); };
        deps.installSalt = [] { return std::optional<QByteArray>(QByteArray(32, '\x2a')); };
        deps.post = [this](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return tether->postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        keys = std::make_unique<KeyManager>(deps);
    }

    template <typename T> T run(QCoro::Task<T> task) { return awaitTaskReal(std::move(task), 60000); }
    static std::vector<Json> logged(const char* route)
    {
        std::vector<Json> out;
        for (const Json& entry : service->requests())
            if (entry.value("route", std::string()) == route)
                out.push_back(entry);
        return out;
    }

    static int devices;
    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };
    std::unique_ptr<SocketConnector> connector;
    std::unique_ptr<TetherClient> tether;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    std::unique_ptr<KeyManager> keys;
    QString device;
};

int KeyManagerDevserviceTest::devices = 0;

TEST_F(KeyManagerDevserviceTest, TheServiceIssuesAKeyAndAcceptsTheSignedRefresh)
{
    const QByteArray first = run(keys->getKey());
    EXPECT_EQ(first.size(), 32);
    const std::optional<Json> bundle = run(keys->readSessionBundle());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_TRUE(toQString((*bundle)["refresh_credential"].get<std::string>()).startsWith(QLatin1String("vrc_")));
    const QString firstKeyId = keys->keyInfo()->keyId;
    // The service's record of the key is the one the client holds.
    const Json issued = service->control(QStringLiteral("GET"), QStringLiteral("/control/keys"));
    EXPECT_NE(compactJsonStd(issued).find(firstKeyId.toStdString()), std::string::npos) << compactJsonStd(issued);

    ASSERT_TRUE(run(keys->refreshKey()));
    const QByteArray second = run(keys->getKey());
    EXPECT_EQ(second.size(), 32);
    EXPECT_NE(second, first);
    EXPECT_NE(keys->keyInfo()->keyId, firstKeyId);
    EXPECT_EQ(logged("/api/v3/client/key/register").size(), 1u);
    const auto refreshes = logged("/api/v3/client/key/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].value("status", 0), 200) << compactJsonStd(refreshes[0]);
}

TEST_F(KeyManagerDevserviceTest, AReplayedRegistrationIsAnsweredAsTheSameOperation)
{
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "/api/v3/client/key/register" }, { "drop_after_commit", true }, { "count", 1 } });
    EXPECT_THROW(run(keys->getKey()), KeyOperationNetworkError);
    const QByteArray key = run(keys->getKey());
    EXPECT_EQ(key.size(), 32);
    const auto sent = logged("/api/v3/client/key/register");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["headers"]["idempotency-key"], sent[1]["headers"]["idempotency-key"]);
}

} // namespace
