#pragma once

// The neighbours of the sign-in code as one small world: secure storage with the key bundle
// and the auth journal, the session cache, the session key under its lock, and a service
// whose replies each test scripts. Everything the code sends is kept for asserting.

#include "app/api/scoped_identity_storage.h"
#include "app/auth/client_auth_lifecycle.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/fake_auth_sessions.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/ready_task.h"

#include <QList>

#include <deque>
#include <functional>

class AuthTestRig {
public:
    static inline const QString tenant = QStringLiteral("AIRPORT_3B71E9D04A62");
    static inline const QString device = QStringLiteral("dev-0001");

    struct Sent {
        Json body;
        QString route;
        qint64 generation = 0;
        EncryptedHttpOptions options;
        QString header(const QString& name) const
        {
            for (const auto& [k, v] : options.extraHeaders)
                if (k == name)
                    return v;
            return {};
        }
    };
    using Reply = std::function<Json(const Sent&)>;

    AuthTestRig()
    {
        storage.put(QStringLiteral("device_id"), device);
        bundle = Json { { "airport", tenant.toStdString() }, { "device", device.toStdString() }, { "account_owner", nullptr },
            { "session_token", nullptr } };
        saveBundle();
    }

    ClientAuthLifecycle::Dependencies dependencies()
    {
        ClientAuthLifecycle::Dependencies deps;
        deps.sessions = &sessions;
        deps.storage = &storage;
        deps.airportId = [this] { return airport; };
        deps.airportGeneration = [this] { return airportGeneration; };
        deps.trustedOrigin = [this] { return origin; };
        deps.sessionToken = [this] { return readyTask(textOf("session_token")); };
        deps.accountOwner = [this] { return readyTask(textOf("account_owner")); };
        deps.withKeyLock = [this](KeyManager::KeyAction action) { return underLock(std::move(action)); };
        deps.refreshKey = [this] {
            ++refreshes;
            if (refreshGivesKeyId) {
                keyId = *refreshGivesKeyId;
                key = QByteArray(32, 'r');
            }
            return readyTask(refreshGivesKeyId.has_value());
        };
        deps.installedKeyId = [this] { return std::optional<QString>(keyId); };
        deps.commitSessionBundle = [this](KeyManager::SessionCommit commit) { return commitBundle(std::move(commit)); };
        deps.post = [this](Json body, QString route, qint64 generation, QString, EncryptedHttpOptions options) {
            return send(Sent { std::move(body), std::move(route), generation, std::move(options) });
        };
        deps.clock = &Clock::instance();
        deps.newOperationId = [this] { return QStringLiteral("00000000-0000-4000-8000-%1").arg(++ids, 12, 10, QLatin1Char('0')); };
        return deps;
    }

    // A sign-in reply of the service for the account.
    static Json signInReply(const std::string& token, const std::string& owner = "user-7")
    {
        return Json { { "v", 2 }, { "c", 0 }, { "m", "ok" },
            { "d", { { "s", token }, { "refresh_credential", "vrc_abc" }, { "u", { { "id", owner }, { "email", "a@b.test" } } } } } };
    }
    static Reply replyWith(Json reply)
    {
        return [reply](const Sent&) { return reply; };
    }
    static Reply rejectWith(qint64 code)
    {
        return [code](const Sent&) -> Json {
            EncryptedHttpFlags flags;
            flags.serverVerified = true;
            throw EncryptedHttpException(QStringLiteral("refused"), code, flags);
        };
    }
    static Reply lostReply()
    {
        return [](const Sent&) -> Json { throw EncryptedHttpException(QStringLiteral("connection reset"), 0); };
    }

    std::optional<Json> journalEntry() const
    {
        const std::optional<Json> journal = storage.storedJson(QStringLiteral("security_client_identity_auth_operations"));
        if (!journal)
            return std::nullopt;
        // The journal's own form: entries under the hex SHA-256 of ["tenant","device"].
        const std::string key = ClientAuthLifecycle::authJournalKey(tenant, device).toStdString();
        if (!journal->contains(key))
            return std::nullopt;
        return journal->at(key);
    }
    void saveBundle()
    {
        const std::string scope = "[\"" + tenant.toStdString() + "\",\"" + device.toStdString() + "\"]";
        storage.putJson(
            QStringLiteral("security_client_identity_key_bundle"), Json { { "storage_version", 2 }, { "entries", { { scope, bundle } } } });
    }

    FakeSecureStorage storage;
    FakeAuthSessions sessions;
    QString airport = tenant;
    qint64 airportGeneration = 1;
    std::optional<QString> origin = QStringLiteral("https://api.test");
    QByteArray key = QByteArray(32, 'k');
    QString keyId = QStringLiteral("key-1");
    std::optional<QString> refreshGivesKeyId;
    int refreshes = 0;
    int ids = 0;
    Json bundle;
    std::deque<Reply> replies;
    QList<Sent> sent;
    QList<KeyManager::SessionCommit> commits;

    QCoro::Task<void> commitBundle(KeyManager::SessionCommit commit)
    {
        commits.append(commit);
        if (!commit.sessionToken && !commit.completedAuthOperation) {
            // A clearing commit keeps the owner and drops the session.
            bundle["session_token"] = nullptr;
            saveBundle();
            co_return;
        }
        bundle["session_token"] = commit.sessionToken ? Json(commit.sessionToken->toStdString()) : Json();
        if (commit.accountOwner)
            bundle["account_owner"] = commit.accountOwner->toStdString();
        if (commit.completedAuthOperation)
            bundle["completed_auth_operation"] = commit.completedAuthOperation->toStdString();
        if (commit.completedAuthData)
            bundle["completed_auth_data"] = *commit.completedAuthData;
        saveBundle();
    }

private:
    std::optional<QString> textOf(const char* name) const
    {
        const auto it = bundle.find(name);
        if (it == bundle.end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        return toQString(it->get<std::string>());
    }
    QCoro::Task<Json> underLock(KeyManager::KeyAction action)
    {
        auto run = action(key, keyId);
        co_return co_await std::move(run);
    }
    QCoro::Task<Json> send(Sent request)
    {
        sent.append(request);
        if (replies.empty())
            throw EncryptedHttpException(QStringLiteral("no scripted reply"), 0);
        Reply reply = replies.front();
        replies.pop_front();
        Json answer = reply(request);
        if (request.options.onReplyText)
            request.options.onReplyText(compactJsonText(answer));
        co_return answer;
    }
};
