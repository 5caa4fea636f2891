// A whole start of the real program over a damaged preferences file: what the services log
// stays in the (encrypted, session-only) application log and off stderr.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

TEST(QuietStart, ADamagedPreferencesFileLeavesNothingPrivateOnStderr)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // This directory doubles as the runtime directory below, which must belong to its owner alone;
    // Qt warns on stderr about looser permissions.
    QFile::setPermissions(home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString data = home.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/velmora")));
    QFile damaged(data + QStringLiteral("/velmora/preferences.json"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // The object breaks off after the comma, so it cannot parse. The node name is the marker
    // searched for on stderr later.
    damaged.write("{\"settings_last_used_node\": \"private-node-7f3a\", ");
    damaged.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Home, runtime, data and config directories all lie inside the temporary one, so the run
    // leaves the user's own files alone.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // Debug output is switched on for every category, so a clean stderr cannot be the mere result
    // of filtering.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(VELMORA_BINARY), { QStringLiteral("--exit-when-shown") });
    ASSERT_TRUE(client.waitForStarted(5000));
    const bool ended = client.waitForFinished(30000);
    // The process is killed and waited for before the assertion below can leave the test.
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the client never showed its window";
    EXPECT_EQ(client.exitCode(), 0);

    // The damaged file was dealt with: moved aside by the recovery stage.
    EXPECT_FALSE(QDir(data + QStringLiteral("/velmora")).entryList({ QStringLiteral("preferences.json.corrupt-*") }).isEmpty());

    const QByteArray err = client.readAllStandardError();
    // Checked first because the searches that follow would also pass on empty output; this line
    // proves that stderr was captured.
    EXPECT_TRUE(err.contains("main window shown")) << err.constData();
    for (const char* fragment :
        { "[SettingsService]", "[PrefsRecovery]", "[Preferences]", "[Startup]", "private-node-7f3a", "Loaded settings" })
        EXPECT_FALSE(err.contains(fragment)) << fragment << " on stderr:\n" << err.constData();
    EXPECT_FALSE(err.contains(home.path().toUtf8())) << "a path of the user's on stderr:\n" << err.constData();
}

} // namespace
