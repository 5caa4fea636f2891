#include "app/runtime/app_error.h"
#include "app/system_net/lan/lan_proxy_credential_store.h"
#include "tests/support/drive.h"
#include "tests/support/error_message.h"
#include "tests/support/fake_secure_value_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QRegularExpression>

namespace {

class LanProxyCredentialsTest : public VirtualTimeTest {
protected:
    template <typename T> T run(QCoro::Task<T> task) { return drive(clock(), std::move(task)); }
    QString saveFailure(const QString& user, const QString& pass)
    {
        Future<void> saved = toFuture(creds.save(user, pass));
        EXPECT_TRUE(saved.isReady());
        return errorMessageOf(saved);
    }

    FakeSecureValueStore store;
    LanProxyCredentialStore creds { store };
};

} // namespace

TEST(LanProxyPassword, Base32AndGeneration)
{
    EXPECT_EQ(base32NoPadding(QByteArray("f")), QStringLiteral("MY"));
    EXPECT_EQ(base32NoPadding(QByteArray("fo")), QStringLiteral("MZXQ"));
    EXPECT_EQ(base32NoPadding(QByteArray("foobar")), QStringLiteral("MZXW6YTBOI"));
    EXPECT_EQ(base32NoPadding(QByteArray(16, '\xFF')), QStringLiteral("77777777777777777777777774"));
    const QRegularExpression shape(QStringLiteral("^[A-Z2-7]{26}$"));
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        const LanProxyCredentials generated = LanProxyCredentials::generate();
        EXPECT_EQ(generated.user, QStringLiteral("tarnwell"));
        EXPECT_TRUE(shape.match(generated.pass).hasMatch()) << generated.pass.toStdString();
        seen.insert(generated.pass);
    }
    EXPECT_EQ(seen.size(), 20);
}

TEST_F(LanProxyCredentialsTest, SaveValidatesInOrderAndTrims)
{
    EXPECT_EQ(saveFailure(QStringLiteral("  "), QString()), QStringLiteral("LAN proxy user cannot be empty"));
    EXPECT_EQ(saveFailure(QStringLiteral("u"), QStringLiteral(" ")), QStringLiteral("LAN proxy pass cannot be empty"));
    EXPECT_EQ(
        saveFailure(QString(86, QChar(0x4E2D)), QString(300, QLatin1Char('p'))), QStringLiteral("LAN proxy user exceeds 255 UTF-8 bytes"));
    EXPECT_EQ(saveFailure(QStringLiteral("u"), QString(256, QLatin1Char('p'))), QStringLiteral("LAN proxy pass exceeds 255 UTF-8 bytes"));
    EXPECT_TRUE(store.changes.isEmpty());

    EXPECT_EQ(saveFailure(QStringLiteral("  ") + QString(85, QChar(0x4E2D)) + QStringLiteral(" "), QStringLiteral(" secret ")), QString());
    EXPECT_EQ(store.values.value(QStringLiteral("lan_proxy_user")), QString(85, QChar(0x4E2D)));
    EXPECT_EQ(store.values.value(QStringLiteral("lan_proxy_pass")), QStringLiteral("secret"));
    EXPECT_EQ(run(creds.read())->user, QString(85, QChar(0x4E2D)));
}

TEST_F(LanProxyCredentialsTest, ReadingIsAllOrNothing)
{
    EXPECT_FALSE(run(creds.read()));
    store.values.insert(QStringLiteral("lan_proxy_user"), QStringLiteral("tarnwell"));
    store.values.insert(QStringLiteral("lan_proxy_pass"), QString());
    EXPECT_FALSE(run(creds.read()));
    const LanProxyCredentials generated = run(creds.readOrGenerate());
    EXPECT_EQ(generated.user, QStringLiteral("tarnwell"));
    EXPECT_EQ(generated.pass.size(), 26);
    EXPECT_EQ(store.values.value(QStringLiteral("lan_proxy_pass")), QString()); // not stored

    store.values.insert(QStringLiteral("lan_proxy_pass"), QStringLiteral("p"));
    store.failReadsFor.insert(QStringLiteral("lan_proxy_pass"));
    EXPECT_FALSE(run(creds.read()));
}

TEST_F(LanProxyCredentialsTest, AFailedSecondWriteLeavesTheOldPair)
{
    run(creds.save(QStringLiteral("old-user"), QStringLiteral("old-pass")));
    store.changes.clear();
    store.failWritesFor.insert(QStringLiteral("lan_proxy_pass"));
    EXPECT_EQ(saveFailure(QStringLiteral("new-user"), QStringLiteral("new-pass")), QStringLiteral("write refused"));
    EXPECT_EQ(store.values.value(QStringLiteral("lan_proxy_user")), QStringLiteral("old-user"));
    EXPECT_EQ(store.values.value(QStringLiteral("lan_proxy_pass")), QStringLiteral("old-pass"));

    // A first save that fails half way leaves nothing usable behind.
    store.values.clear();
    EXPECT_EQ(saveFailure(QStringLiteral("u"), QStringLiteral("p")), QStringLiteral("write refused"));
    EXPECT_FALSE(store.values.contains(QStringLiteral("lan_proxy_user")));
    EXPECT_FALSE(run(creds.read()));
}

TEST_F(LanProxyCredentialsTest, UnchangedHalvesAreNotRewritten)
{
    run(creds.save(QStringLiteral("tarnwell"), QStringLiteral("one")));
    store.changes.clear();
    run(creds.save(QStringLiteral("tarnwell"), QStringLiteral("two")));
    EXPECT_EQ(store.changes, QStringList { QStringLiteral("write lan_proxy_pass") });
}

TEST_F(LanProxyCredentialsTest, TheOverrideAtConnect)
{
    EXPECT_FALSE(run(creds.inboundOverride(false)));
    EXPECT_FALSE(run(creds.inboundOverride(true)));
    run(creds.save(QStringLiteral("tarnwell"), QStringLiteral("ABC")));
    EXPECT_FALSE(run(creds.inboundOverride(false)));
    const auto lan = run(creds.inboundOverride(true));
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan->listen, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(lan->user, QStringLiteral("tarnwell"));
    EXPECT_EQ(lan->pass, QStringLiteral("ABC"));
}
