#pragma once

// A RuleSubscriptions over fakes: the service's operations in memory, a preferences store in
// memory, and a loopback server that hands out the content blobs the fake service published.

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fake_rule_set_api.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

class RuleSubscriptionsTest : public VirtualTimeTest {
protected:
    RuleSubscriptionsTest()
    {
        clock().setWallTime(QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate));
        access.origin = server.origin();
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            ++blobRequests;
            if (holdBlobs) {
                held.append({ QPointer<QTcpSocket>(socket), request });
                return;
            }
            answerBlob(socket, request);
        });
    }

    void answerBlob(QTcpSocket* socket, const ReceivedRequest& request)
    {
        const QString target = QString::fromLatin1(request.target);
        const QString digest = target.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
        if (failingDigests.contains(digest) || !api.blobs.contains(digest)) {
            socket->write(ScriptedHttpServer::reply(404, "missing"));
            return;
        }
        socket->write(ScriptedHttpServer::reply(200, api.blobs.value(digest)));
    }

    RuleSubscriptions::Neighbours neighbours()
    {
        RuleSubscriptions::Neighbours n { account, api, fakePreferencesSource(store), fetcher, [this] { return dir.path(); } };
        n.refreshRoutingRules = [this] {
            ++routingRefreshes;
            return Future<void>::ready();
        };
        n.reportError = [this](QString source, QString message, QString type, QString context) {
            reports.append(source + QLatin1Char('|') + context + QLatin1Char('|') + type + QLatin1Char('|') + message);
            return Future<void>::ready();
        };
        return n;
    }

    template <typename T> T await(const Future<T>& f, int limitMs = 10000)
    {
        EXPECT_TRUE(waitUntilReady(f, limitMs)) << "did not finish";
        return f.result();
    }
    void settle(const Future<void>& f) { ASSERT_TRUE(waitUntilReady(f)); }
    // Lets queued replays and writes run until nothing is left to do.
    void drain()
    {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    template <typename E, typename T> QString failureOf(const Future<T>& f)
    {
        EXPECT_TRUE(waitUntilReady(f));
        try {
            f.result();
        } catch (const E& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QStringLiteral("other: ") + QString::fromUtf8(e.what());
        }
        return QStringLiteral("no failure");
    }

    static RuleEntry entry(const char* host, RuleEntryAction action = RuleEntryAction::direct)
    {
        return RuleEntry(QString::fromUtf8(host), action);
    }
    QString key(const QString& prefix) const { return prefix + account.airportId; }
    std::optional<QString> stored(const QString& k) const { return store->getString(k); }

    QTemporaryDir dir;
    ScriptedHttpServer server;
    int blobRequests = 0;
    bool holdBlobs = false;
    QList<QPair<QPointer<QTcpSocket>, ReceivedRequest>> held;
    // Answers every held blob request.
    void releaseBlobs()
    {
        holdBlobs = false;
        const auto pending = std::exchange(held, {});
        for (const auto& [socket, request] : pending)
            if (socket)
                answerBlob(socket, request);
    }
    void waitForBlobRequests(int n)
    {
        QDeadlineTimer until(5000);
        while (blobRequests < n && !until.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        drain();
    }
    QSet<QString> failingDigests;
    FakeRuleAccountContext account;
    FakeRuleSetApi api;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    FakeRuleBlobAccess access;
    RuleBlobFetcher fetcher { access, clock() };
    int routingRefreshes = 0;
    QStringList reports;
    std::unique_ptr<RuleSubscriptions> service = std::make_unique<RuleSubscriptions>(neighbours(), clock());
};
