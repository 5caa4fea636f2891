#include "app/support/cs_chat_cache.h"

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/api/query_client.h"
#include "app/api/secure_storage_access.h"
#include "app/identity/client_build.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/platform/directory_sync.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/storage/process_preferences.h"
#include "app/storage/session_cache.h"
#include "app/storage/session_cache_stale.h"
#include "app/support/cs_chat_errors.h"
#include "app/support/cs_chat_sealer.h"
#include "app/support/cs_image_service.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace {

const QString kOwnerPreference = QStringLiteral("cs_cache_owner");
const QString kLastSessionPreference = QStringLiteral("cs_last_session_uuid");
constexpr qint64 kServiceImageLimit = 5242880;

std::optional<QString> presentText(const std::optional<QString>& value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

// Every chat preference of every owner (and of the earlier layout), optionally the owner record.
void removeChatPreferences(PreferencesStore& preferences, bool withOwner)
{
    for (const QString& key : preferences.keys()) {
        if (key.startsWith(kLastSessionPreference) || (withOwner && key == kOwnerPreference))
            preferences.remove(key);
    }
}

void restrictToOwner(const QString& path, bool directory)
{
    QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    if (directory)
        owner |= QFile::ExeOwner;
    QFile::setPermissions(path, owner);
}

template <typename T> QCoro::Task<T> settledOr(Future<T> operation, T fallback)
{
    try {
        co_return co_await operation;
    } catch (...) {
        co_return fallback;
    }
}

QCoro::Task<void> settled(Future<void> operation)
{
    try {
        co_await operation;
    } catch (...) {
    }
}

// The session a cached file belongs to, by its name; the name itself for a file of no session.
QString sessionOfFile(const QString& name)
{
    static const QRegularExpression messages(QStringLiteral("^msgs_(.*)\\.json$"));
    static const QRegularExpression image(QStringLiteral("^img_(.*)_[0-9]+$"));
    if (const QRegularExpressionMatch m = messages.match(name); m.hasMatch())
        return m.captured(1);
    if (const QRegularExpressionMatch m = image.match(name); m.hasMatch())
        return m.captured(1);
    return QStringLiteral("/") + name;
}

} // namespace

CsChatCache& CsChatCache::instance()
{
    static std::unique_ptr<CsChatSealer> sealer = CsChatSealer::overSecureStorage(SecureStorageAccess::production());
    static CsChatCache cache([] {
        Dependencies deps;
        deps.query = [](QString op, Json params) { return QueryClient::instance().query(std::move(op), std::move(params)); };
        deps.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
        deps.accountId = [] { return SessionCache::instance().userId(); };
        deps.airportId = [] {
            const QString id = AirportService::instance().airportId().trimmed();
            return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
        };
        deps.preferences = ProcessPreferences::source();
        deps.supportDirectory = [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); };
        deps.sealer = sealer.get();
        deps.images = &CsImageService::instance();
        deps.imageEndpointUsable = [] {
            return DeploymentValues::clientTransportMode() != QLatin1String("legacy")
                && AirportService::instance().trustedOrigin().has_value();
        };
        deps.console = consolePrint;
        return deps;
    }());
    return cache;
}

CsChatCache::CsChatCache(Dependencies deps)
    : m_deps(std::move(deps))
{
}

CsChatCache::~CsChatCache() = default;

// --- the chat's requests ----------------------------------------------------------------------

QCoro::Task<QString> CsChatCache::openSession(
    std::optional<QString> osVersion, Json context, std::optional<QString> errorClass, std::optional<QString> nodeName, QString platform)
{
    const std::optional<CsChatOwnerKey> key = ownerKey();
    Json params = Json::object();
    params["platform"] = platform.toStdString();
    params["app_version"] = kClientVersion;
    if (const auto os = presentText(osVersion))
        params["device_os_version"] = os->toStdString();
    if (const auto node = presentText(nodeName))
        params["diag_node_id"] = node->toStdString();
    if (const auto error = presentText(errorClass))
        params["diag_last_error_class"] = error->toStdString();
    if (context.is_object() && !context.empty())
        params["diag_context"] = std::move(context);
    auto request = m_deps.query(QStringLiteral("cs.open"), std::move(params));
    const Json reply = co_await std::move(request);
    const auto uuid = reply.find("session_uuid");
    if (uuid != reply.end() && !uuid->is_null() && !uuid->is_string())
        throw CsChatError(CsChatErrorCode::format, QStringLiteral("\"session_uuid\" is not a text"));
    if (uuid == reply.end() || uuid->is_null() || uuid->get_ref<const std::string&>().empty())
        throw CsChatError(CsChatErrorCode::openFailed, QStringLiteral("the support session could not be opened"));
    const QString session = toQString(uuid->get<std::string>());
    if (key) {
        ensureOwner(*key);
        const Future<void> adopted = adoptLegacyFiles(session, *key);
        co_await adopted;
        ensureOwner(*key);
    }
    co_return session;
}

QCoro::Task<CsChatHistory> CsChatCache::fetchHistory(QString sessionUuid, qint64 since)
{
    Json params = Json::object();
    params["session_uuid"] = sessionUuid.toStdString();
    params["since"] = since;
    auto request = m_deps.query(QStringLiteral("cs.history"), std::move(params));
    const Json reply = co_await std::move(request);
    CsChatHistory history;
    if (const Json* messages = jsonEntry(reply, "messages")) {
        if (!messages->is_array())
            throw CsChatError(CsChatErrorCode::format, QStringLiteral("\"messages\" is not a list"));
        for (const Json& element : *messages)
            history.messages.append(CsChatMessage::fromJson(element));
    }
    if (const Json* status = jsonEntry(reply, "status")) {
        if (!status->is_string())
            throw CsChatError(CsChatErrorCode::format, QStringLiteral("\"status\" is not a text"));
        history.status = toQString(status->get<std::string>());
    }
    co_return history;
}

QCoro::Task<qint64> CsChatCache::sendText(QString sessionUuid, QString text)
{
    Json params = Json::object();
    params["session_uuid"] = sessionUuid.toStdString();
    params["text"] = text.toStdString();
    auto request = m_deps.query(QStringLiteral("cs.send"), std::move(params));
    const Json reply = co_await std::move(request);
    co_return parseSendSeq(reply);
}

QCoro::Task<qint64> CsChatCache::sendImage(QString sessionUuid, QByteArray bytes)
{
    if (m_deps.imageEndpointUsable()) {
        auto upload = m_deps.images->upload(sessionUuid, bytes, m_deps.sessionGeneration());
        co_return co_await std::move(upload);
    }
    Json params = Json::object();
    params["session_uuid"] = sessionUuid.toStdString();
    params["image_b64"] = bytes.toBase64().toStdString();
    auto request = m_deps.query(QStringLiteral("cs.send_image"), std::move(params));
    const Json reply = co_await std::move(request);
    co_return parseSendSeq(reply);
}

qint64 CsChatCache::parseSendSeq(const Json& reply) const
{
    const auto seq = reply.find("seq");
    if (seq != reply.end() && seq->is_number()) {
        if (seq->is_number_float()) {
            const double value = seq->get<double>();
            return std::isfinite(value) ? qint64(std::trunc(value)) : 0;
        }
        return seq->get<qint64>();
    }
    console(QStringLiteral("[CsChat] cs.send* returned non-numeric seq: ")
        + (seq == reply.end() ? QStringLiteral("null") : QString::fromStdString(jsonTextForm(*seq))));
    return 0;
}

// --- owner ------------------------------------------------------------------------------------

QString CsChatCache::ownerDigestOf(const QString& airportId, const QString& accountId)
{
    const Json pair = Json::array({ airportId.toStdString(), accountId.toStdString() });
    return Crypto::hex(Crypto::sha256(compactJson(pair)));
}

std::optional<CsChatOwnerKey> CsChatCache::ownerKey() const
{
    const std::optional<QString> account = m_deps.accountId();
    if (!account)
        return std::nullopt;
    return CsChatOwnerKey { m_cacheGeneration, m_deps.sessionGeneration(), ownerDigestOf(m_deps.airportId(), *account) };
}

void CsChatCache::ensureOwner(const CsChatOwnerKey& key) const
{
    if (ownerKey() != key)
        throw SessionCacheStale();
}

QString CsChatCache::rootPath() const
{
    return m_deps.supportDirectory() + QStringLiteral("/cs_cache");
}

QString CsChatCache::sanitizeSessionUuid(const QString& uuid)
{
    QString out = uuid;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return out;
}

QString CsChatCache::messagesFileName(const QString& uuid)
{
    return QStringLiteral("msgs_") + sanitizeSessionUuid(uuid) + QStringLiteral(".json");
}

QString CsChatCache::imageFileName(const QString& uuid, qint64 seq)
{
    return QStringLiteral("img_") + sanitizeSessionUuid(uuid) + QLatin1Char('_') + QString::number(seq);
}

QCoro::Task<CsChatCache::Place> CsChatCache::claimOwner(CsChatOwnerKey key)
{
    ensureOwner(key);
    Place place;
    place.root = QDir(rootPath());
    place.ownerDigest = key.ownerDigest;
    place.owner = QDir(place.root.filePath(key.ownerDigest));
    const Future<std::shared_ptr<PreferencesStore>> opening = m_deps.preferences();
    place.preferences = co_await opening;
    ensureOwner(key);
    PreferencesStore& preferences = *place.preferences;
    const std::optional<QString> recorded = preferences.getString(kOwnerPreference);
    if (recorded && *recorded != key.ownerDigest) {
        // Another account's data goes before anything of this one is read or written.
        if (place.root.exists())
            place.root.removeRecursively();
        removeChatPreferences(preferences, false);
    }
    ensureOwner(key);
    preferences.setString(kOwnerPreference, key.ownerDigest);
    if (!place.owner.exists()) {
        QDir().mkpath(place.owner.path());
        restrictToOwner(place.root.path(), true);
        restrictToOwner(place.owner.path(), true);
    }
    co_return place;
}

// --- sealed files -------------------------------------------------------------------------------

std::optional<QByteArray> CsChatCache::readSealed(const Place& place, const QString& fileName) const
{
    QFile file(place.owner.filePath(fileName));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return m_deps.sealer->open(file.readAll(), QStringLiteral("cs_cache/") + place.ownerDigest + QLatin1Char('/') + fileName);
}

void CsChatCache::writeSealed(const Place& place, const QString& fileName, const QByteArray& plain) const
{
    const QByteArray sealed = m_deps.sealer->seal(plain, QStringLiteral("cs_cache/") + place.ownerDigest + QLatin1Char('/') + fileName);
    const QString path = place.owner.filePath(fileName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(sealed) != sealed.size() || !file.commit())
        throw CsChatError(QStringLiteral("cs_cache_write"), QStringLiteral("cannot write ") + fileName);
    // The commit renamed the new file into place; its name is durable once the folder is synced.
    DirectorySync::sync(place.owner.absolutePath());
    restrictToOwner(path, false);
    keepWithinLimit(place, fileName);
}

void CsChatCache::keepWithinLimit(const Place& place, const QString& keptFile) const
{
    struct Entry {
        QString name;
        qint64 size = 0;
        QDateTime modified;
    };
    QList<Entry> files;
    qint64 total = 0;
    for (const QFileInfo& info : place.owner.entryInfoList(QDir::Files | QDir::Hidden)) {
        files.append({ info.fileName(), info.size(), info.lastModified() });
        total += info.size();
    }
    if (total <= m_deps.diskLimitBytes)
        return;
    const QString keptSession = sessionOfFile(keptFile);
    QMap<QString, QDateTime> newest;
    for (const Entry& e : files) {
        const QString s = sessionOfFile(e.name);
        if (!newest.contains(s) || newest[s] < e.modified)
            newest[s] = e.modified;
    }
    QStringList sessions = newest.keys();
    sessions.removeAll(keptSession);
    std::sort(sessions.begin(), sessions.end(), [&](const QString& a, const QString& b) { return newest[a] < newest[b]; });
    for (const QString& s : sessions) {
        if (total <= m_deps.diskLimitBytes)
            return;
        for (const Entry& e : files) {
            if (sessionOfFile(e.name) == s && QFile::remove(place.owner.filePath(e.name)))
                total -= e.size;
        }
    }
    // The current session alone is over the limit: its oldest pictures go; they can be fetched again.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const Entry& e : files) {
        if (total <= m_deps.diskLimitBytes)
            return;
        if (e.name == keptFile || sessionOfFile(e.name) != keptSession || !e.name.startsWith(QLatin1String("img_")))
            continue;
        if (QFile::remove(place.owner.filePath(e.name)))
            total -= e.size;
    }
}

// --- cache operations ---------------------------------------------------------------------------

Future<std::optional<QString>> CsChatCache::lastSessionUuid()
{
    const std::optional<CsChatOwnerKey> key = ownerKey();
    if (!key)
        return Future<std::optional<QString>>::ready(std::nullopt);
    const Future<std::optional<QString>> read = runExclusive<std::optional<QString>>(*key, [](const Place& place) {
        return presentText(place.preferences->getString(kLastSessionPreference + QLatin1Char('_') + place.ownerDigest));
    });
    return toFuture(settledOr<std::optional<QString>>(read, std::nullopt));
}

Future<void> CsChatCache::rememberSession(QString uuid)
{
    const std::optional<CsChatOwnerKey> key = ownerKey();
    if (!key)
        return Future<void>::ready();
    const Future<void> write = runExclusive<void>(*key,
        [uuid](const Place& place) { place.preferences->setString(kLastSessionPreference + QLatin1Char('_') + place.ownerDigest, uuid); });
    return toFuture(settled(write));
}

Future<QList<CsChatMessage>> CsChatCache::loadMessages(QString uuid)
{
    const std::optional<CsChatOwnerKey> key = ownerKey();
    if (!key)
        return Future<QList<CsChatMessage>>::ready({});
    const Future<QList<CsChatMessage>> read = runExclusive<QList<CsChatMessage>>(*key, [this, uuid](const Place& place) {
        QList<CsChatMessage> messages;
        const std::optional<QByteArray> text = readSealed(place, messagesFileName(uuid));
        if (!text)
            return messages;
        const std::optional<Json> list = parseJson(*text);
        if (!list || !list->is_array())
            return messages;
        for (const Json& element : *list)
            messages.append(CsChatMessage::fromJson(element));
        return messages;
    });
    return toFuture(settledOr<QList<CsChatMessage>>(read, {}));
}

Future<void> CsChatCache::saveMessages(QString uuid, QList<CsChatMessage> messages)
{
    const std::optional<CsChatOwnerKey> key = ownerKey();
    if (!key)
        return Future<void>::ready();
    const Future<void> write = runExclusive<void>(*key, [this, uuid, messages](const Place& place) {
        Json list = Json::array();
        for (const CsChatMessage& m : messages)
            list.push_back(m.toJson());
        writeSealed(place, messagesFileName(uuid), compactJson(list));
    });
    return toFuture(settled(write));
}

Future<void> CsChatCache::adoptLegacyFiles(QString uuid, CsChatOwnerKey key)
{
    const Future<void> adopt = runExclusive<void>(key, [this, uuid](const Place& place) {
        const QString s = sanitizeSessionUuid(uuid);
        const QRegularExpression image(QStringLiteral("^img_") + QRegularExpression::escape(s) + QStringLiteral("_[0-9]+$"));
        const QString messages = QStringLiteral("msgs_") + s + QStringLiteral(".json");
        for (const QFileInfo& info : place.root.entryInfoList(QDir::Files | QDir::Hidden)) {
            const QString name = info.fileName();
            if (name != messages && !image.match(name).hasMatch())
                continue;
            if (!place.owner.exists(name)) {
                QFile legacy(info.filePath());
                if (!legacy.open(QIODevice::ReadOnly))
                    return;
                // The earlier layout kept them in the clear; they are sealed on the way in.
                writeSealed(place, name, legacy.readAll());
            }
            QFile::remove(place.root.filePath(name));
        }
        place.preferences->remove(kLastSessionPreference);
    });
    return toFuture(settled(adopt));
}

QCoro::Task<std::optional<QByteArray>> CsChatCache::fetchImage(QString uuid, qint64 seq)
{
    const qint64 generation = m_deps.sessionGeneration();
    const std::optional<CsChatOwnerKey> key = ownerKey();
    if (key) {
        const QString name = imageFileName(uuid, seq);
        const Future<std::optional<QByteArray>> read
            = runExclusive<std::optional<QByteArray>>(*key, [this, name](const Place& place) { return readSealed(place, name); });
        auto cached = settledOr<std::optional<QByteArray>>(read, std::nullopt);
        const std::optional<QByteArray> bytes = co_await std::move(cached);
        if (bytes && ownerKey() == key)
            co_return bytes;
    }
    if (m_deps.sessionGeneration() != generation || (key && ownerKey() != key))
        co_return std::nullopt;
    auto fetching = fetchFromService(uuid, seq, generation);
    std::optional<QByteArray> bytes = co_await std::move(fetching);
    if (!bytes)
        co_return std::nullopt;
    const auto unchanged = [&] { return m_deps.sessionGeneration() == generation && ownerKey() == key; };
    if (key && unchanged()) {
        const QString name = imageFileName(uuid, seq);
        const QByteArray image = *bytes;
        const Future<void> write = runExclusive<void>(*key, [this, name, image](const Place& place) { writeSealed(place, name, image); });
        auto stored = settled(write);
        co_await std::move(stored);
    }
    if (!unchanged())
        co_return std::nullopt;
    co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> CsChatCache::fetchFromService(QString uuid, qint64 seq, qint64 generation)
{
    if (m_deps.imageEndpointUsable()) {
        auto download = m_deps.images->download(uuid, seq, generation);
        co_return co_await std::move(download);
    }
    Json params = Json::object();
    params["session_uuid"] = uuid.toStdString();
    params["seq"] = seq;
    auto request = m_deps.query(QStringLiteral("cs.get_image"), std::move(params));
    const Json reply = co_await std::move(request);
    const Json* b64 = jsonEntry(reply, "image_b64");
    if (!b64 || !b64->is_string() || b64->get_ref<const std::string&>().empty())
        co_return std::nullopt;
    const std::optional<QByteArray> bytes = Crypto::decodeBase64(toQString(b64->get<std::string>()));
    if (!bytes) {
        console(QStringLiteral("[CsChat] image base64 decode failed (seq=%1): not standard base64").arg(seq));
        co_return std::nullopt;
    }
    // The same bound as the image endpoint's: a picture the page would decode.
    if (bytes->size() > kServiceImageLimit)
        throw CsChatError(QStringLiteral("cs_image_response_too_large"), QStringLiteral("support image response over its limit"));
    co_return bytes;
}

Future<void> CsChatCache::clear()
{
    // Every owner key taken before this moment is stale from now on.
    m_cacheGeneration += 1;
    return m_chain.run<void>(std::function<QCoro::Task<void>()>([this] { return clearTask(); }));
}

QCoro::Task<void> CsChatCache::clearTask()
{
    try {
        const Future<std::shared_ptr<PreferencesStore>> opening = m_deps.preferences();
        const std::shared_ptr<PreferencesStore> preferences = co_await opening;
        removeChatPreferences(*preferences, true);
    } catch (...) {
    }
    QDir root(rootPath());
    if (root.exists())
        root.removeRecursively();
}

void CsChatCache::console(const QString& line) const
{
    if (m_deps.console)
        m_deps.console(line);
}
