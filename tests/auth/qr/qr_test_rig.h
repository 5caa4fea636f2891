/*
 * Builds the dependency set of a DesktopQrLoginService from plain fields, so a test can change the
 * airport, the device or a generation number between two steps and the next read sees it. Replies
 * come from a queue per operation in the order they were added, and a request is recorded before
 * its reply is looked up. The closures made by deps() point back into the rig, so it must outlive
 * the service built on them and stay at the same address.
 */
#pragma once

// A desktop QR login service over scripted neighbours: the service's replies are queued per
// operation, every request body and its options are recorded, and the journal lives in a fake
// secure storage.

#include "app/auth/qr/desktop_qr_login_service.h"
#include "app/transport/encrypted_http_errors.h"

#include "tests/support/fake_secure_storage.h"

#include <QMap>

#include <deque>
#include <memory>

struct QrRig {
    struct Sent {
        Json body;
        EncryptedHttpOptions options;
    };

    QString airport = QStringLiteral("AIRPORT_T");
    QString device = QStringLiteral("dev-1");
    qint64 configGeneration = 3;
    qint64 sessionGeneration = 10;
    bool advertised = true;
    bool keyRenewed = true;
    int keyRefreshes = 0;
    FakeSecureStorage storage;
    QList<Sent> sent;
    // Keyed by the "a" member of the request body. An entry is a function, not a value, so it can
    // look at the body or throw.
    QMap<QString, std::deque<std::function<Json(const Json& body)>>> replies;
    int uuids = 0;
    bool pendingByDefault = false;

    static inline const QString sid = QStringLiteral("sid_0123456789abcdefghijklmnopqrstuv");
    static inline const QString secret = QStringLiteral("channel-secret-0123456789abcdefghijkl");

    static Json initReply(const QString& content = {}, Json extra = Json::object())
    {
        Json d = Json::object();
        d["sid"] = sid.toStdString();
        d["channel_secret"] = secret.toStdString();
        d["qr_content"]
            = (content.isEmpty() ? QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T&name=Desk").arg(sid) : content)
                  .toStdString();
        // Copied last, so extra overwrites the defaults: { "sid": "x" } replaces the sid member,
        // while the default qr_content still carries the rig's own sid.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            d[it.key()] = it.value();
        return Json { { "c", 0 }, { "m", "ok" }, { "d", d } };
    }
    static Json statusReply(Json d) { return Json { { "c", 0 }, { "m", "ok" }, { "d", std::move(d) } }; }

    void queue(const char* op, Json reply)
    {
        replies[QLatin1String(op)].push_back([reply](const Json&) { return reply; });
    }
    // The exception is thrown when the reply is taken inside post(), so it reaches the service
    // through the awaited task and not at queueing time.
    void queueFailure(const char* op, qint64 code)
    {
        replies[QLatin1String(op)].push_back([code](const Json&) -> Json {
            EncryptedHttpException::Flags flags;
            flags.serverVerified = true;
            throw EncryptedHttpException(QStringLiteral("refused"), code, flags);
        });
    }

    DesktopQrLoginService::Dependencies deps()
    {
        DesktopQrLoginService::Dependencies d;
        d.deviceId = [this] { return text(device); };
        d.deviceName = [] { return text(QStringLiteral("Desk")); };
        d.airportId = [this] { return airport; };
        d.configGeneration = [this] { return configGeneration; };
        d.sessionGeneration = [this] { return sessionGeneration; };
        d.middlewareUrl = [] { return QStringLiteral("https://mw.velmora.test"); };
        d.routeAdvertised = [this](QString, QString, QString) { return flag(advertised); };
        d.post = [this](Json body, qint64, QString, EncryptedHttpOptions options) { return post(std::move(body), std::move(options)); };
        d.refreshKey = [this] {
            ++keyRefreshes;
            return flag(keyRenewed);
        };
        d.storage = &storage;
        // A zero-padded decimal counter fills the last twelve digits: the first id ends in
        // 000000000001, the second in 000000000002.
        d.newUuid = [this] { return QStringLiteral("00000000-0000-4000-8000-%1").arg(++uuids, 12, 10, QLatin1Char('0')); };
        return d;
    }

    static QCoro::Task<QString> text(QString value) { co_return value; }
    static QCoro::Task<bool> flag(bool value) { co_return value; }
    QCoro::Task<Json> post(Json body, EncryptedHttpOptions options)
    {
        sent.append({ body, options });
        const QString op = toQString(body["a"].get<std::string>());
        // The standing pending answer applies only once the queue is empty, so scripted status
        // replies still go first.
        if (replies[op].empty() && op == QLatin1String("qr.status") && pendingByDefault)
            co_return statusReply(Json { { "status", "pending" } });
        if (replies[op].empty())
            throw std::runtime_error("no scripted reply");
        // Taken off the queue before it runs, so a reply that throws is used up too.
        auto next = replies[op].front();
        replies[op].pop_front();
        co_return next(body);
    }

    std::optional<Json> journal() const { return storage.storedJson(QString::fromLatin1(DesktopQrLoginService::journalSlot)); }

    // A missing header gives a null string, which compares equal to an empty one.
    static QString header(const EncryptedHttpOptions& options, const char* name)
    {
        for (const auto& h : options.extraHeaders)
            if (h.first == QLatin1String(name))
                return h.second;
        return {};
    }
};
