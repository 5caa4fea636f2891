// A restart between the steps of a write: a child process runs a scenario over a
// preferences file and ends itself right after its Nth change reached the disk; a fresh
// run over what it left must lose nothing. The parent tries every step in turn.

#include "tests/storage/secure/secure_storage_rig.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int kFinishedBeforeTheStep = 3;

const QString kOldEnvelope = QStringLiteral("ENCv3:") + QString::fromLatin1(QByteArray(40, 'o').toBase64());

// The file each scenario starts from: a key already made by an earlier run (fixed salt),
// plus what the scenario works on.
Json startingFile(const QString& scenario)
{
    Json document = Json::object();
    if (scenario == QLatin1String("first-start"))
        return document;
    document["secure_install_salt_v2"] = QByteArray(32, 's').toBase64().toStdString();
    document["secure_encrypted_migration_v8"] = true;
    document["storage_meta_v1_udid_expected"] = "1";
    document["storage_salt_mirror_v1"] = QByteArray(32, 's').toBase64().toStdString();
    if (scenario == QLatin1String("overwrite"))
        document["secure_auth_api_token"] = kOldEnvelope.toStdString();
    if (scenario == QLatin1String("migration")) {
        document.erase("secure_encrypted_migration_v8");
        document["api_domain_nodes"] = R"(["https://a.example"])";
        document["secure_lan_proxy_pass"] = "hunter2";
        document["secure_user_id"] = "u-17";
    }
    return document;
}

void runScenario(SecureStorageService& storage, const QString& scenario)
{
    if (scenario == QLatin1String("first-start") || scenario == QLatin1String("overwrite"))
        settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("new-token")));
    else
        settle(storage.ready());
    settle(storage.pendingWrite());
}

TEST(RestartChild, Run)
{
    const QByteArray directory = qgetenv("VELMORA_RESTART_DIR");
    if (directory.isEmpty())
        GTEST_SKIP() << "run by RestartBetweenWriteSteps only";
    const int endAfter = qEnvironmentVariableIntValue("VELMORA_RESTART_STEP");
    ScopedVirtualClock time;
    StorageRig rig(QString::fromLocal8Bit(directory));
    int changes = 0;
    rig.changeObserver = [&changes, endAfter](const QString&) {
        if (++changes == endAfter)
            std::_Exit(0); // the change is on disk; nothing after it is
    };
    runScenario(rig.start(), qEnvironmentVariable("VELMORA_RESTART_SCENARIO"));
    std::_Exit(kFinishedBeforeTheStep);
}

class RestartBetweenWriteSteps : public ::testing::TestWithParam<const char*> {
protected:
    // Ends a child after its step-th change; false when it finished first.
    bool endChildAt(const QString& directory, int step)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORA_RESTART_DIR"), directory);
        environment.insert(QStringLiteral("VELMORA_RESTART_STEP"), QString::number(step));
        environment.insert(QStringLiteral("VELMORA_RESTART_SCENARIO"), QString::fromLatin1(GetParam()));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=RestartChild.Run") });
        EXPECT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        if (child.exitCode() != 0 && child.exitCode() != kFinishedBeforeTheStep)
            ADD_FAILURE() << "child failed at step " << step << ": " << child.readAllStandardOutput().toStdString();
        return child.exitCode() == 0;
    }
};

TEST_P(RestartBetweenWriteSteps, LoseNothing)
{
    const QString scenario = QString::fromLatin1(GetParam());
    int steps = 0;
    for (int step = 1; step < 40; ++step) {
        QTemporaryDir dir;
        StorageRig rig(dir.path());
        rig.writeFile(startingFile(scenario));
        if (!endChildAt(dir.path(), step))
            break;
        ++steps;
        ScopedVirtualClock time;
        SecureStorageService& storage = rig.start();
        const Future<void> ready = storage.ready();
        ASSERT_TRUE(waitUntilReady(ready, 20000));
        ASSERT_FALSE(ready.hasError()) << "step " << step << ": " << messageOf(ready.error()).toStdString();
        settle(storage.pendingWrite());
        const Json file = rig.fileDocument();
        if (scenario == QLatin1String("overwrite") || scenario == QLatin1String("first-start")) {
            const std::optional<QString> token = settle(storage.read(QStringLiteral("auth_api_token")));
            EXPECT_TRUE(!token || *token == QLatin1String("new-token")) << "step " << step;
            if (scenario == QLatin1String("overwrite")) {
                // The unreadable old value is in the entry or kept in its record.
                const bool inEntry = file.value("secure_auth_api_token", Json()) == Json(kOldEnvelope.toStdString());
                const std::optional<Json> record = file.contains("storage_unreadable_v1_auth_api_token")
                    ? parseJson(file.at("storage_unreadable_v1_auth_api_token").get<std::string>())
                    : std::nullopt;
                const bool kept = record && record->value("raw", Json()) == Json(kOldEnvelope.toStdString());
                EXPECT_TRUE(inEntry || kept) << "step " << step;
            }
        } else {
            EXPECT_EQ(settle(storage.read(QStringLiteral("api_domain_nodes"))), QStringLiteral(R"(["https://a.example"])"))
                << "step " << step;
            EXPECT_EQ(settle(storage.read(QStringLiteral("lan_proxy_pass"))), QStringLiteral("hunter2")) << "step " << step;
            EXPECT_EQ(settle(storage.read(QStringLiteral("user_id"))), QStringLiteral("u-17")) << "step " << step;
            EXPECT_EQ(file.value("secure_encrypted_migration_v8", Json()), Json(true)) << "step " << step;
            EXPECT_FALSE(file.contains("api_domain_nodes")) << "step " << step;
        }
    }
    // Each scenario changes the file at least four times (salt, record, stamp, value, flag...).
    EXPECT_GE(steps, 4);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RestartBetweenWriteSteps, ::testing::Values("first-start", "overwrite", "migration"),
    [](const auto& info) { return QString::fromLatin1(info.param).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString(); });

} // namespace
