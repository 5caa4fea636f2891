#pragma once

// What the support chat's tests share: a sealer with a real envelope under a fixed key, a
// scripted stand-in for the query client, and a chat cache over them, an in-memory preferences
// store and a temporary support directory.

#include "app/runtime/future.h"
#include "app/storage/secure_envelope.h"
#include "app/support/cs_chat_cache.h"
#include "app/support/cs_chat_sealer.h"
#include "tests/support/fake_preferences_store.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

// Seals as secure storage does ("ENCv3:" under a sub-key of the name), with a key of its own.
class KeySealer final : public CsChatSealer {
public:
    QByteArray seal(const QByteArray& plain, const QString& name) override
    {
        if (locked)
            throw std::runtime_error("no write key");
        return SecureEnvelope::sealWithNonce(QString::fromLatin1(plain.toBase64()), name, key, QByteArray(12, char(nonce++))).toUtf8();
    }
    std::optional<QByteArray> open(const QByteArray& sealed, const QString& name) override
    {
        const std::optional<QString> text = SecureEnvelope::openV3With(key, QString::fromUtf8(sealed), name);
        if (!text)
            return std::nullopt;
        return QByteArray::fromBase64(text->toLatin1());
    }

    QByteArray key = QByteArray(32, '\x5a');
    bool locked = false;
    int nonce = 1;
};

// The query client as a script: each operation answers with its first answer not used yet, or
// again with its last one; every call is recorded.
class ScriptedChatQuery {
public:
    using Answer = std::function<Future<Json>(const Json& params)>;

    void on(const QString& op, Answer answer) { m_answers[op].push_back({ std::move(answer), false }); }
    void reply(const QString& op, Json data)
    {
        on(op, [data](const Json&) { return Future<Json>::ready(data); });
    }
    template <typename E> void fail(const QString& op, E error)
    {
        on(op, [error](const Json&) { return Future<Json>::failed(std::make_exception_ptr(error)); });
    }

    QCoro::Task<Json> operator()(QString op, Json params)
    {
        calls.append({ op, params });
        auto& queue = m_answers[op];
        if (queue.empty())
            throw std::runtime_error("unscripted operation " + op.toStdString());
        auto next = std::find_if(queue.begin(), queue.end(), [](const Entry& e) { return !e.used; });
        Entry& entry = next == queue.end() ? queue.back() : *next;
        entry.used = true;
        const Answer answer = entry.answer;
        const Future<Json> result = answer(params);
        co_return co_await result;
    }

    QList<Json> paramsOf(const QString& op) const
    {
        QList<Json> out;
        for (const auto& [name, params] : calls)
            if (name == op)
                out.append(params);
        return out;
    }

    QList<std::pair<QString, Json>> calls;

private:
    struct Entry {
        Answer answer;
        bool used = false;
    };
    QHash<QString, std::deque<Entry>> m_answers;
};

struct ChatCacheRig {
    explicit ChatCacheRig(const QString& supportDir)
        : directory(supportDir)
        , prefs(std::make_shared<FakePreferencesStore>())
    {
    }

    std::unique_ptr<CsChatCache> make(qint64 diskLimit = CsChatCache::kDiskLimitBytes)
    {
        CsChatCache::Dependencies deps;
        deps.query = [this](QString op, Json params) { return query(std::move(op), std::move(params)); };
        deps.sessionGeneration = [this] { return generation; };
        deps.accountId = [this] { return account; };
        deps.airportId = [this] { return airport; };
        deps.preferences = [this] { return prefsGate ? prefsGate->future() : Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        deps.supportDirectory = [this] { return directory; };
        deps.sealer = &sealer;
        deps.images = nullptr;
        deps.imageEndpointUsable = [] { return false; };
        deps.console = [this](const QString& line) { console.append(line); };
        deps.diskLimitBytes = diskLimit;
        return std::make_unique<CsChatCache>(std::move(deps));
    }

    QString ownerDir(const QString& accountId) const
    {
        return directory + QStringLiteral("/cs_cache/") + CsChatCache::ownerDigestOf(airport, accountId);
    }

    QString directory;
    std::shared_ptr<FakePreferencesStore> prefs;
    // While set, the preferences store opens only when the test completes it.
    std::optional<Completer<std::shared_ptr<PreferencesStore>>> prefsGate;
    ScriptedChatQuery query;
    KeySealer sealer;
    qint64 generation = 1;
    std::optional<QString> account = QStringLiteral("acct-1");
    QString airport = QStringLiteral("AIRPORT_3B71E9D04A62");
    QStringList console;
};

// A message as the service sends it.
inline Json serviceMessage(qint64 seq, const char* role, const QString& text, const char* type = "text")
{
    return Json { { "seq", seq }, { "role", role }, { "content_type", type }, { "text", text.toStdString() },
        { "created_at", "2024-05-01T10:00:00Z" } };
}
