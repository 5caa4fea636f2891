/*
 * Runs the desktop side of a QR login: startSession obtains or resumes a session, queryStatus asks
 * how it stands, and clearSessionJournal forgets it. Both requests carry an operation id and
 * creation time that are journaled in secure storage first, so a repeat after a failure or restart
 * reuses the same idempotency key. Journal transactions run one after another through
 * takeJournalTurn, and writes are read back before they count. A scope (airport, device, login and
 * configuration generation) is taken at the start and compared again around the awaits, because
 * any of these can change while a coroutine is suspended.
 */
#include "app/auth/qr/desktop_qr_login_service.h"

#include "app/api/secure_storage_access.h"
#include "app/auth/qr/desktop_qr_login_errors.h"
#include "app/platform/crypto.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/tether_network_exception.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <set>

namespace {

const QString kPreAuthRoute = QStringLiteral("/api/v3/client/pre-auth/query");
// Seconds; used when the reply gives no numeric lifetime, and for a session resumed from the
// journal.
constexpr qint64 kDefaultExpiresIn = 180;
// Keeps the parts of a cache key apart: without it airport "a" with device "bc" and airport "ab"
// with device "c" would share a key.
const QChar kUnitSeparator(0x1F);

// The form of both the session id and the channel secret: 32 to 128 characters, none of which
// needs percent-encoding in a URL.
const QRegularExpression& sessionAlphabet()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{32,128}$"));
    return re;
}

[[noreturn]] void malformed()
{
    throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal malformed"), QStringLiteral("journal"));
}

// For a write that the following read does not show. The operation must not go on then, since its
// id might be lost at a restart.
[[noreturn]] void unconfirmed()
{
    throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal commit unconfirmed"), QStringLiteral("journal"));
}

// Absent and null both give an empty text, which the callers treat as missing. A value of another
// type, such as a number for "sid", throws instead of being converted.
QString jsonText(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw DesktopQrLoginException(
            QStringLiteral("desktop QR reply member %1 is not text").arg(QLatin1String(key)), QStringLiteral("type"));
    return toQString(it->get<std::string>()).trimmed();
}

// Only the id is looked for; the creation time is read without a check. The entry must therefore
// hold both or neither, which parseJournalEntry ensures for what it returns.
std::optional<QrOperationRecord> pairOf(const Json& entry, const char* idKey, const char* createdKey)
{
    if (!entry.contains(idKey))
        return std::nullopt;
    return QrOperationRecord { toQString(entry[idKey].get<std::string>()), entry[createdKey].get<qint64>() };
}

// One journal transaction at a time, process-wide, in the order they are asked for.
struct JournalTurn {
    // Completed by the destructor, so the next transaction gets its turn on every way out of the
    // holder, exceptions included.
    Completer<void> done;
    ~JournalTurn() { done.complete(); }
};

// The completion of the turn asked for last. It starts out ready, so the first transaction does
// not wait.
Future<void>& journalTail()
{
    static Future<void> tail = Future<void>::ready();
    return tail;
}

// The caller keeps the returned pointer for its whole read, change and write. It must not call
// another method that takes a turn meanwhile: that one would wait for the caller's own turn, which
// could never end.
QCoro::Task<std::shared_ptr<JournalTurn>> takeJournalTurn()
{
    auto turn = std::make_shared<JournalTurn>();
    // The tail is replaced before waiting, with no suspension in between. While A runs, B waits
    // for A and C for B; if the tail were replaced after the wait, B and C would both wait for A
    // and then run together.
    const Future<void> previous = journalTail();
    journalTail() = turn->done.future();
    co_await previous;
    co_return turn;
}

} // namespace

DesktopQrLoginService::DesktopQrLoginService(Dependencies deps)
    : m_deps(std::move(deps))
{
    // An injected generator is kept; the default gives lower-case UUIDs without braces.
    if (!m_deps.newUuid)
        m_deps.newUuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); };
}

// Wall-clock time, because the value is journaled and has to keep its meaning across restarts.
qint64 DesktopQrLoginService::nowSeconds() const
{
    return Clock::instance().wallNow().toSecsSinceEpoch();
}

// The JSON text of the pair, such as ["a1","d1"]. Its quoting keeps different pairs distinct
// whatever characters the ids contain.
QString DesktopQrLoginService::journalKey(const QString& airportId, const QString& deviceId)
{
    Json key = Json::array();
    key.push_back(airportId.toStdString());
    key.push_back(deviceId.toStdString());
    return compactJsonText(key);
}

// HMAC-SHA256 in lower-case hex over the session id, a colon and the seconds: "abc" at 100 signs
// "abc:100". The request has to carry the same ts that was signed here.
QString DesktopQrLoginService::statusSignature(const QString& channelSecret, const QString& sid, qint64 ts)
{
    const QByteArray message = (sid + QLatin1Char(':') + QString::number(ts)).toUtf8();
    return QString::fromLatin1(Crypto::hmacSha256(channelSecret.toUtf8(), message).toHex());
}

// Returns a copy of the entry, so changes take effect only once they are put back and written. No
// entry is a normal result; an entry that breaks a rule throws and stays in the journal, rather
// than being taken for absent and overwritten with a new operation.
std::optional<Json> DesktopQrLoginService::parseJournalEntry(const Json& journal, const QString& airportId, const QString& deviceId)
{
    const std::string key = journalKey(airportId, deviceId).toStdString();
    if (!journal.is_object() || !journal.contains(key))
        return std::nullopt;
    const Json& entry = journal[key];
    if (!entry.is_object())
        malformed();
    // An unknown key makes the entire entry malformed, so a new field has to be added here before
    // anything writes it.
    static const std::set<std::string> known { "airport_id", "device_id", "init_id", "init_created_at", "middleware_url", "sid",
        "qr_content", "channel_secret", "expires_at", "status_id", "status_created_at" };
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (!known.count(it.key()))
            malformed();
    const auto text = [&entry](const char* k) { return entry.contains(k) && entry[k].is_string() && !entry[k].get<std::string>().empty(); };
    const auto integer = [&entry](const char* k) { return entry.contains(k) && entry[k].is_number_integer(); };
    // The entry repeats the ids its key is made of, and both must agree with the airport and
    // device asked for.
    if (!text("airport_id") || !text("device_id") || entry["airport_id"] != airportId.toStdString()
        || entry["device_id"] != deviceId.toStdString())
        malformed();
    // The init operation is what creates an entry, so its id and time are mandatory, unlike the
    // fields checked below.
    if (!text("init_id") || !integer("init_created_at"))
        malformed();
    // These may be absent, but if present they must be non-empty text; null is refused as well.
    for (const char* k : { "middleware_url", "sid", "qr_content", "channel_secret", "expires_at", "status_id" })
        if (entry.contains(k) && !text(k))
            malformed();
    if (entry.contains("status_created_at") && !integer("status_created_at"))
        malformed();
    // A session is stored whole or not at all. An entry with only "sid" and "qr_content" counts 2
    // and is refused, so code that finds "sid" may read the other three unchecked.
    const int sessionKeys = int(entry.contains("sid")) + int(entry.contains("qr_content")) + int(entry.contains("channel_secret"))
        + int(entry.contains("expires_at"));
    if (sessionKeys != 0 && sessionKeys != 4)
        malformed();
    if (entry.contains("status_id") != entry.contains("status_created_at"))
        malformed();
    // A status operation belongs to a session, so it cannot stand beside an init operation alone.
    if (entry.contains("status_id") && sessionKeys != 4)
        malformed();
    // The expiry is kept in UTC, which startSession ensures with toUTC(). The text check above has
    // already run, so reading it as a string cannot fail here.
    if (entry.contains("expires_at") && !entry["expires_at"].get<std::string>().ends_with('Z'))
        malformed();
    return entry;
}

bool DesktopQrLoginService::contentBoundToSession(
    const QString& content, const QString& sid, const QString& airportId, const QString& channelSecret)
{
    const QUrl url(content, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    static const QRegularExpression schemeRe(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]{0,63}$"));
    // Other schemes pass, since the content is meant for an app; these would open a web page, a
    // file, a call or a message instead.
    static const QStringList refused { QStringLiteral("data"), QStringLiteral("file"), QStringLiteral("ftp"), QStringLiteral("http"),
        QStringLiteral("https"), QStringLiteral("javascript"), QStringLiteral("mailto"), QStringLiteral("sms"), QStringLiteral("tel"),
        QStringLiteral("ws"), QStringLiteral("wss") };
    if (!schemeRe.match(url.scheme()).hasMatch() || refused.contains(url.scheme().toLower()))
        return false;
    // Even a lone "/" as path is refused. hasFragment() is asked too because a trailing "#" has an
    // empty fragment, which fragment().isEmpty() cannot tell from none.
    if (url.host().toLower() != QLatin1String("confirm-desktop") || !url.path().isEmpty() || !url.userInfo().isEmpty()
        || !url.fragment().isEmpty() || url.hasFragment() || url.port() != -1)
        return false;
    const QUrlQuery query(url);
    const QStringList sids = query.allQueryItemValues(QStringLiteral("sid"), QUrl::FullyDecoded);
    const QStringList airports = query.allQueryItemValues(QStringLiteral("airport"), QUrl::FullyDecoded);
    // Comparing whole lists refuses an absent, a different and a repeated parameter at once:
    // sid=S&sid=S gives two values and fails.
    if (sids != QStringList { sid } || airports != QStringList { airportId })
        return false;
    for (const auto& item : query.queryItems(QUrl::FullyDecoded))
        if (item.first.compare(QLatin1String("channel_secret"), Qt::CaseInsensitive) == 0)
            return false;
    // The secret signs the status queries, so it must not appear under any parameter name, neither
    // literally nor percent-encoded.
    return !content.contains(channelSecret) && !QUrl::fromPercentEncoding(content.toUtf8()).contains(channelSecret);
}

// Rebuilds the scope from the values saved in the session, not from the current ones, so later
// checks compare with the moment the session was started. A session without a device or with a
// negative generation counts as one whose binding changed.
QrLoginScope DesktopQrLoginService::scopeOfSession(const QrLoginSession& session)
{
    if (session.deviceId.isEmpty() || session.sessionGeneration < 0 || session.configGeneration < 0)
        throw DesktopQrBindingChangedException();
    return { session.airportId, session.deviceId, session.sessionGeneration, session.configGeneration };
}

QCoro::Task<QrLoginScope> DesktopQrLoginService::scopeFor(QString airportId)
{
    const QString device = (co_await m_deps.deviceId()).trimmed();
    if (device.isEmpty())
        throw DesktopQrLoginException(DesktopQrProblem::deviceIdUnavailable);
    // Both generations are read after the wait for the device id, with no suspension between them,
    // so they describe the same moment.
    co_return QrLoginScope { airportId, device, m_deps.sessionGeneration(), m_deps.configGeneration() };
}

// Compares device and configuration generation, and the airport on request, but not the login
// generation; checkScope adds that.
QCoro::Task<void> DesktopQrLoginService::verifyBinding(QrLoginScope scope, bool compareAirport)
{
    const QString device = (co_await m_deps.deviceId()).trimmed();
    if (device != scope.deviceId || m_deps.configGeneration() != scope.configGeneration)
        throw DesktopQrBindingChangedException();
    if (compareAirport && m_deps.airportId() != scope.airportId)
        throw DesktopQrBindingChangedException();
}

QCoro::Task<void> DesktopQrLoginService::checkScope(QrLoginScope scope, bool compareAirport)
{
    co_await verifyBinding(scope, compareAirport);
    // Read after the wait above, so a login change during that wait is noticed too.
    if (m_deps.sessionGeneration() != scope.sessionGeneration)
        throw DesktopQrBindingChangedException();
}

// Turns only a changed binding into false; other errors, such as a failing device id lookup, reach
// the caller.
QCoro::Task<bool> DesktopQrLoginService::scopeStillValid(QrLoginScope scope)
{
    try {
        co_await checkScope(scope, true);
    } catch (const DesktopQrBindingChangedException&) {
        co_return false;
    }
    co_return true;
}

// Leaves out the airport now selected, but does require the login generation to be unchanged.
QCoro::Task<void> DesktopQrLoginService::checkSessionBinding(QrLoginSession session)
{
    co_await checkScope(scopeOfSession(session), false);
}

// Weaker than checkSessionBinding: it still passes after the login generation has moved on.
QCoro::Task<void> DesktopQrLoginService::checkDeviceAndConfig(QrLoginSession session)
{
    co_await verifyBinding(scopeOfSession(session), false);
}

// A missing slot, or one that does not hold an object, reads as an empty journal. The caller must
// hold a journal turn, here and for writeJournal.
QCoro::Task<Json> DesktopQrLoginService::readJournal()
{
    std::optional<Json> journal = co_await m_deps.storage->readIdentitySlot(QLatin1String(journalSlot));
    co_return journal && journal->is_object() ? *journal : Json::object();
}

// Replaces the slot as a whole. The journal passed in must be the one read in the same turn, or
// entries of other airports and devices would be lost.
QCoro::Task<void> DesktopQrLoginService::writeJournal(Json journal)
{
    co_await m_deps.storage->writeJson(QLatin1String(journalSlot), std::move(journal));
}

// Gives the operation to use for an init request: the journaled one if there is one, else a new
// one that is written and confirmed before it is returned.
QCoro::Task<QrOperationRecord> DesktopQrLoginService::initOperation(QrLoginScope scope)
{
    const auto turn = co_await takeJournalTurn();
    const QString cacheKey = scope.airportId + kUnitSeparator + scope.deviceId;
    Json journal = co_await readJournal();
    const std::optional<Json> entry = parseJournalEntry(journal, scope.airportId, scope.deviceId);
    const std::optional<QrOperationRecord> stored = entry ? pairOf(*entry, "init_id", "init_created_at") : std::nullopt;
    // Memory is trusted only where it agrees with the journal, which decides in any other case.
    if (stored && m_operations.contains(cacheKey) && m_operations.value(cacheKey) == *stored)
        co_return *stored;
    m_operations.remove(cacheKey);
    // Reusing the stored record lets a start that was cut off repeat its request under the same
    // id.
    QrOperationRecord record = stored ? *stored : QrOperationRecord { m_deps.newUuid(), nowSeconds() };
    if (!entry) {
        Json fresh = Json::object();
        fresh["airport_id"] = scope.airportId.toStdString();
        fresh["device_id"] = scope.deviceId.toStdString();
        fresh["init_id"] = record.id.toStdString();
        fresh["init_created_at"] = record.createdAt;
        journal[journalKey(scope.airportId, scope.deviceId).toStdString()] = fresh;
        co_await writeJournal(journal);
        // Read back before the id is used, so that no request goes out under an id a restart would
        // forget.
        const Json back = co_await readJournal();
        const std::optional<Json> readBack = parseJournalEntry(back, scope.airportId, scope.deviceId);
        if (!readBack || pairOf(*readBack, "init_id", "init_created_at") != record)
            unconfirmed();
    }
    m_operations.insert(cacheKey, record);
    co_return record;
}

// Called by init just before sending: the entry can have been cleared or replaced during the waits
// since initOperation released its turn.
QCoro::Task<void> DesktopQrLoginService::verifyInitWinner(QrLoginScope scope, QrOperationRecord record)
{
    const auto turn = co_await takeJournalTurn();
    const Json journal = co_await readJournal();
    const std::optional<Json> entry = parseJournalEntry(journal, scope.airportId, scope.deviceId);
    if (!entry || pairOf(*entry, "init_id", "init_created_at") != record)
        throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal winner changed"), QStringLiteral("journal"));
}

QCoro::Task<std::optional<Json>> DesktopQrLoginService::readJournalEntry(QrLoginScope scope)
{
    const auto turn = co_await takeJournalTurn();
    const Json journal = co_await readJournal();
    co_return parseJournalEntry(journal, scope.airportId, scope.deviceId);
}

// Adds the session to the journaled init operation. The entry passed in must name the same init id
// and time as the stored one, so a late reply cannot overwrite the entry of a newer operation.
QCoro::Task<void> DesktopQrLoginService::commitInitResult(QrLoginScope scope, Json entry)
{
    const auto turn = co_await takeJournalTurn();
    Json journal = co_await readJournal();
    const std::optional<Json> stored = parseJournalEntry(journal, scope.airportId, scope.deviceId);
    if (!stored || pairOf(*stored, "init_id", "init_created_at") != pairOf(entry, "init_id", "init_created_at"))
        throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal winner changed"), QStringLiteral("journal"));
    Json merged = *stored;
    // A status operation is bound to its session id. It survives when the same session is
    // committed again and is dropped for a new one, which must not inherit the old id.
    const bool sameSid = stored->contains("sid") && (*stored)["sid"] == entry["sid"];
    for (auto it = entry.begin(); it != entry.end(); ++it)
        merged[it.key()] = it.value();
    if (!sameSid) {
        merged.erase("status_id");
        merged.erase("status_created_at");
    }
    const std::string key = journalKey(scope.airportId, scope.deviceId).toStdString();
    // The new entry is checked by itself first: in the merged one, a field it lacks, such as
    // "expires_at", would be covered by the stored value.
    Json check = Json::object();
    check[key] = entry;
    parseJournalEntry(check, scope.airportId, scope.deviceId);
    journal[key] = merged;
    parseJournalEntry(journal, scope.airportId, scope.deviceId);
    co_await writeJournal(journal);
    const Json back = co_await readJournal();
    // Compares the whole entry, not just the ids, since the session fields are what a later start
    // resumes from.
    if (!back.contains(key) || back[key] != merged)
        unconfirmed();
}

// Gives the operation for status queries of this session. Repeated queries get the same id and
// creation time for as long as the entry keeps them; only the timestamp of the request is new each
// time.
QCoro::Task<QrOperationRecord> DesktopQrLoginService::statusOperation(QrLoginScope scope, QString sid)
{
    const auto turn = co_await takeJournalTurn();
    const QString cacheKey = QStringLiteral("status:") + scope.airportId + kUnitSeparator + scope.deviceId + kUnitSeparator + sid;
    Json journal = co_await readJournal();
    std::optional<Json> entry = parseJournalEntry(journal, scope.airportId, scope.deviceId);
    // Without its session in the journal there is nothing to tie the operation to. This happens
    // when the entry was cleared or another session has replaced it.
    if (!entry || !entry->contains("sid") || (*entry)["sid"] != sid.toStdString())
        throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal session missing"), QStringLiteral("journal"));
    const std::optional<QrOperationRecord> stored = pairOf(*entry, "status_id", "status_created_at");
    if (stored && m_operations.contains(cacheKey) && m_operations.value(cacheKey) == *stored)
        co_return *stored;
    m_operations.remove(cacheKey);
    // After a restart the cache is empty but the journal still has the record, so the query goes
    // on under the same id.
    const QrOperationRecord record = stored ? *stored : QrOperationRecord { m_deps.newUuid(), nowSeconds() };
    (*entry)["status_id"] = record.id.toStdString();
    (*entry)["status_created_at"] = record.createdAt;
    const std::string key = journalKey(scope.airportId, scope.deviceId).toStdString();
    journal[key] = *entry;
    co_await writeJournal(journal);
    const Json back = co_await readJournal();
    const std::optional<Json> readBack = parseJournalEntry(back, scope.airportId, scope.deviceId);
    if (!readBack || pairOf(*readBack, "status_id", "status_created_at") != record || (*readBack)["sid"] != sid.toStdString())
        unconfirmed();
    m_operations.insert(cacheKey, record);
    co_return record;
}

// Removes the entry only if each given id matches; nullopt means that id does not matter. A
// mismatch ends without an error: if operation "x" is to be cleared but "y" is stored by now, "y"
// stays.
QCoro::Task<void> DesktopQrLoginService::clearJournalEntry(
    QString airportId, QString deviceId, std::optional<QString> sid, std::optional<QString> initId, std::optional<QString> statusId)
{
    const auto turn = co_await takeJournalTurn();
    Json journal = co_await readJournal();
    const std::optional<Json> entry = parseJournalEntry(journal, airportId, deviceId);
    if (!entry)
        co_return;
    const auto differs = [&entry](const std::optional<QString>& wanted, const char* k) {
        // A field the entry lacks counts as different, so asking for a status id leaves an entry
        // without one alone.
        return wanted && (!entry->contains(k) || (*entry)[k] != wanted->toStdString());
    };
    if (differs(sid, "sid") || differs(initId, "init_id") || differs(statusId, "status_id"))
        co_return;
    const std::string key = journalKey(airportId, deviceId).toStdString();
    journal.erase(key);
    co_await writeJournal(journal);
    const Json back = co_await readJournal();
    if (back.contains(key))
        throw DesktopQrLoginException(QStringLiteral("desktop QR operation journal clear unconfirmed"), QStringLiteral("journal"));
    // The cached operations go only after the removal is confirmed, so a failed clear leaves
    // memory and journal in agreement.
    m_operations.remove(airportId + kUnitSeparator + deviceId);
    // Covers whatever session ids were queried for this pair. The separator at the end keeps
    // device "d1" from matching the keys of "d10".
    const QString statusPrefix = QStringLiteral("status:") + airportId + kUnitSeparator + deviceId + kUnitSeparator;
    for (auto it = m_operations.begin(); it != m_operations.end();) {
        if (it.key().startsWith(statusPrefix))
            it = m_operations.erase(it);
        else
            ++it;
    }
}

// Without a routeAdvertised function the action counts as not advertised. There is no fallback to
// another route.
QCoro::Task<void> DesktopQrLoginService::ensureV3Route(QString op, QrLoginScope scope)
{
    const bool advertised = m_deps.routeAdvertised ? co_await m_deps.routeAdvertised(op, scope.airportId, scope.deviceId) : false;
    if (!advertised)
        throw DesktopQrLoginException(DesktopQrProblem::actionNotAdvertised);
}

// True only for an answer that is verified as the server's and has one of these two codes. Only
// then do init and status give up the journaled operation; after other failures its id is kept for
// a repeat.
bool DesktopQrLoginService::refusedForGood(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serverVerified() && (e.serviceCode() == 4090 || e.serviceCode() == 4100);
    } catch (...) {
        return false;
    }
}

// The order decides: the login's own errors pass unchanged, then come network errors, then a 502
// or 503 found in the message, and only then the service code. An error with both a 503 text and a
// service code is therefore reported as serviceUnavailable.
std::exception_ptr DesktopQrLoginService::describeFailure(const std::exception_ptr& error, DesktopQrStep step)
{
    try {
        std::rethrow_exception(error);
    } catch (const DesktopQrLoginException&) {
        return error;
    } catch (const TetherNetworkException& e) {
        return std::make_exception_ptr(DesktopQrLoginException::stepFailure(
            step, e.transient() ? DesktopQrStepCause::networkTransient : DesktopQrStepCause::networkDown));
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what()).toLower();
        if (text.contains(QLatin1String("status code: 502")) || text.contains(QLatin1String("status code: 503"))
            || text.contains(QLatin1String("http 502")) || text.contains(QLatin1String("http 503")))
            return std::make_exception_ptr(DesktopQrLoginException::stepFailure(step, DesktopQrStepCause::serviceUnavailable));
        if (const auto* http = dynamic_cast<const EncryptedHttpException*>(&e))
            return std::make_exception_ptr(
                DesktopQrLoginException::stepFailure(step, DesktopQrStepCause::serviceCode, http->serviceCode()));
    } catch (...) {
    }
    // Reached by exceptions that matched none of the cases above, including those not derived from
    // std::exception.
    return std::make_exception_ptr(DesktopQrLoginException::stepFailure(step, DesktopQrStepCause::unknown));
}

// Never returns normally. It notes what it needs inside the handler and acts afterwards, because
// C++ does not allow co_await in a catch block.
QCoro::Task<void> DesktopQrLoginService::throwMapped(std::exception_ptr error, DesktopQrStep step)
{
    QString traceId;
    bool keyInvalid = false;
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        // Taken from the original error, since mapping may replace it with a new exception.
        traceId = e.traceId();
        if (const auto* http = dynamic_cast<const EncryptedHttpException*>(&e))
            keyInvalid = http->serviceCode() == 1001;
    } catch (...) {
    }
    std::exception_ptr mapped;
    if (keyInvalid) {
        bool renewed = false;
        try {
            // A refresh that throws counts as not renewed, so the caller still learns that the key
            // was the problem. The request is not repeated here either way.
            renewed = m_deps.refreshKey ? co_await m_deps.refreshKey() : false;
        } catch (...) {
            renewed = false;
        }
        mapped = std::make_exception_ptr(DesktopQrKeyRecoveryException(renewed));
    } else {
        mapped = describeFailure(error, step);
    }
    if (!traceId.isEmpty()) {
        try {
            std::rethrow_exception(mapped);
        } catch (const AppError& e) {
            e.setTraceId(traceId);
        } catch (...) {
        }
    }
    std::rethrow_exception(mapped);
}

// Sends one operation. Its id and creation time stand both in the body and in the headers and come
// from the same record, so the two agree. The login generation and device of the scope go along,
// not the current ones.
QCoro::Task<Json> DesktopQrLoginService::send(QString op, Json params, qint64 t, QrLoginScope scope, QrOperationRecord record)
{
    Json o = Json::object();
    o["id"] = record.id.toStdString();
    o["created_at"] = record.createdAt;
    Json body = Json::object();
    body["v"] = 2;
    body["a"] = op.toStdString();
    body["p"] = std::move(params);
    body["s"] = nullptr;
    body["t"] = t;
    body["o"] = o;
    // The operation id is the request's idempotency key; no key refresh and retry here.
    EncryptedHttpOptions options;
    options.expectedDeviceId = scope.deviceId;
    options.allowKeyRefreshRetry = false;
    options.extraHeaders = { { QStringLiteral("idempotency-key"), record.id },
        { QStringLiteral("x-client-operation-created-at"), QString::number(record.createdAt) } };
    co_return co_await m_deps.post(body, scope.sessionGeneration, scope.airportId, options);
}

QCoro::Task<Json> DesktopQrLoginService::init(QrLoginScope scope, QString deviceName, QString platform, QrOperationRecord record)
{
    std::exception_ptr failure;
    try {
        // These checks come before the request on purpose: a failure in any of them means nothing
        // was sent, and the journaled operation remains for the next try.
        co_await ensureV3Route(QStringLiteral("qr.init"), scope);
        co_await verifyInitWinner(scope, record);
        co_await checkScope(scope, true);
        Json p = Json::object();
        p["dn"] = (deviceName.isEmpty() ? QStringLiteral("Windows PC") : deviceName).toStdString();
        p["pf"] = (platform.isEmpty() ? QStringLiteral("windows") : platform).toStdString();
        const Json reply = co_await send(QStringLiteral("qr.init"), p, nowSeconds(), scope, record);
        // The reply is dropped if the login, device, airport or configuration changed while it was
        // under way.
        co_await checkScope(scope, true);
        // A reply without a "d" object becomes an empty one, which startSession refuses as
        // initReplyInvalid because the session id is missing.
        co_return reply.contains("d") && reply["d"].is_object() ? reply["d"] : Json::object();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool stillValid = co_await scopeStillValid(scope);
    // The operation is given up only in the scope it was made for, and only if the journal still
    // holds this init id; a newer operation is untouched.
    if (refusedForGood(failure) && stillValid)
        co_await clearJournalEntry(scope.airportId, scope.deviceId, std::nullopt, record.id, std::nullopt);
    co_await throwMapped(failure, DesktopQrStep::generate);
    co_return Json::object(); // not reached: throwMapped always throws
}

QCoro::Task<Json> DesktopQrLoginService::status(QString sid, QrLoginScope scope, QString channelSecret, QrOperationRecord record)
{
    std::exception_ptr failure;
    try {
        co_await ensureV3Route(QStringLiteral("qr.status"), scope);
        // One timestamp serves the signature, "ts" and the request's own time. Reading the clock
        // again could give a second the signature does not cover.
        const qint64 ts = nowSeconds();
        const QString signature = statusSignature(channelSecret, sid, ts);
        co_await checkScope(scope, true);
        Json p = Json::object();
        p["sid"] = sid.toStdString();
        p["ts"] = std::to_string(ts);
        p["sig"] = signature.toStdString();
        const Json reply = co_await send(QStringLiteral("qr.status"), p, ts, scope, record);
        co_await checkScope(scope, true);
        co_return reply.contains("d") && reply["d"].is_object() ? reply["d"] : Json::object();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool stillValid = co_await scopeStillValid(scope);
    // Names both session and status operation, so an entry that has moved on to another session
    // stays.
    if (refusedForGood(failure) && stillValid)
        co_await clearJournalEntry(scope.airportId, scope.deviceId, sid, std::nullopt, record.id);
    co_await throwMapped(failure, DesktopQrStep::queryStatus);
    co_return Json::object(); // not reached: throwMapped always throws
}

// Starts a login or picks up an unfinished one. The operation is journaled before the request and
// the session before it is returned, so an interruption at any point leaves an entry the next call
// can continue from.
QCoro::Task<QrLoginSession> DesktopQrLoginService::startSession(QString airportIdIn)
{
    const QString airportId = airportIdIn.trimmed();
    if (airportId.isEmpty())
        throw DesktopQrLoginException(DesktopQrProblem::airportIdMissing);
    const QrLoginScope scope = co_await scopeFor(airportId);
    QString deviceName;
    if (m_deps.deviceName)
        deviceName = (co_await m_deps.deviceName()).trimmed();
    const QString platform = m_deps.platform.trimmed();
    // Only recorded in the journal entry here. It is checked before initOperation, so a missing
    // URL leaves no operation behind.
    const QString middleware = m_deps.middlewareUrl ? m_deps.middlewareUrl().trimmed() : QString();
    if (middleware.isEmpty())
        throw DesktopQrLoginException(DesktopQrProblem::middlewareNotConfigured);
    co_await checkScope(scope, true);
    const QrOperationRecord record = co_await initOperation(scope);
    const std::optional<Json> stored = co_await readJournalEntry(scope);
    co_await checkScope(scope, true);

    Json reply;
    // Once a status operation exists, the stored session is used again without an init request.
    // With a session but no status operation yet, init is repeated under its journaled id. The
    // stored entry goes through the same checks below as a fresh reply.
    const bool resumable = stored && stored->contains("status_id") && stored->contains("sid");
    if (resumable) {
        reply = Json::object();
        reply["sid"] = (*stored)["sid"];
        reply["qr_content"] = (*stored)["qr_content"];
        reply["channel_secret"] = (*stored)["channel_secret"];
        reply["expires_at"] = (*stored)["expires_at"];
        reply["expires_in_seconds"] = kDefaultExpiresIn;
    } else {
        reply = co_await init(scope, deviceName, platform, record);
    }
    co_await checkScope(scope, true);

    const QString sid = jsonText(reply, "sid");
    const QString content = jsonText(reply, "qr_content");
    const QString secret = jsonText(reply, "channel_secret");
    qint64 expiresIn = kDefaultExpiresIn;
    // A fraction is cut off: 179.9 gives 179.
    if (reply.contains("expires_in_seconds") && reply["expires_in_seconds"].is_number())
        expiresIn = static_cast<qint64>(reply["expires_in_seconds"].get<double>());
    QDateTime expiresAt = QDateTime::fromString(jsonText(reply, "expires_at"), Qt::ISODate);
    // An absent or unreadable expiry is computed from the lifetime: with 180 seconds, 12:00:00
    // gives 12:03:00.
    if (!expiresAt.isValid())
        expiresAt = Clock::instance().wallNow().addSecs(expiresIn);
    if (!sessionAlphabet().match(sid).hasMatch() || !sessionAlphabet().match(secret).hasMatch() || content.isEmpty())
        throw DesktopQrLoginException(DesktopQrProblem::initReplyInvalid);
    if (!contentBoundToSession(content, sid, airportId, secret))
        throw DesktopQrLoginException(DesktopQrProblem::sessionBindingInvalid);

    // The session takes the scope's device and generations along, so later calls can tell whether
    // it still belongs to the current state.
    const QrLoginSession session { sid, content, airportId, expiresIn, scope.deviceId, scope.sessionGeneration, scope.configGeneration,
        secret };
    // For the session already stored, its status operation is kept; for another one the entry
    // starts empty.
    Json entry = stored && stored->contains("sid") && (*stored)["sid"] == sid.toStdString() ? *stored : Json::object();
    entry["airport_id"] = airportId.toStdString();
    entry["device_id"] = scope.deviceId.toStdString();
    entry["qr_content"] = content.toStdString();
    entry["middleware_url"] = middleware.toStdString();
    entry["init_id"] = record.id.toStdString();
    entry["init_created_at"] = record.createdAt;
    entry["sid"] = sid.toStdString();
    entry["channel_secret"] = secret.toStdString();
    // UTC makes the text end in "Z", without which parseJournalEntry would refuse the entry.
    entry["expires_at"] = expiresAt.toUTC().toString(Qt::ISODate).toStdString();
    co_await commitInitResult(scope, entry);
    co_await checkScope(scope, true);
    // Drops only the cached copy; the journal keeps the init operation, and the next start reads
    // it from there.
    m_operations.remove(airportId + kUnitSeparator + scope.deviceId);
    co_return session;
}

// Asks once; repeating while the answer is pending is up to the caller. The entry stays in the
// journal for pending and confirmed and is cleared for the states that end the session.
QCoro::Task<QrLoginStatus> DesktopQrLoginService::queryStatus(QrLoginSession session)
{
    const QString sid = session.sid.trimmed();
    if (sid.isEmpty())
        throw DesktopQrLoginException(DesktopQrProblem::sessionInvalid);
    const QrLoginScope scope = scopeOfSession(session);
    co_await checkScope(scope, true);
    const QrOperationRecord record = co_await statusOperation(scope, sid);
    co_await checkScope(scope, true);
    const Json reply = co_await status(sid, scope, session.channelSecret, record);
    co_await checkScope(scope, true);
    const QString state = jsonText(reply, "status").toLower();
    QrLoginStatus out;
    if (state == QLatin1String("pending")) {
        out.kind = DesktopQrLoginStatusKind::pending;
        co_return out;
    }
    if (state == QLatin1String("confirmed")) {
        static const QRegularExpression tokenRe(QStringLiteral("^[0-9a-f]{64}$"));
        const QString token = jsonText(reply, "session_token");
        // The token must be 64 lower-case hex digits and the confirmation must name the session's
        // airport; failing either one is reported as the same problem.
        if (!tokenRe.match(token).hasMatch() || jsonText(reply, "airport_id") != session.airportId)
            throw DesktopQrLoginException(DesktopQrProblem::confirmAirportMismatch);
        out.kind = DesktopQrLoginStatusKind::confirmed;
        out.sessionToken = token;
        if (reply.contains("user_info") && reply["user_info"].is_object())
            out.userInfo = reply["user_info"];
        co_return out;
    }
    static const QHash<QString, DesktopQrLoginStatusKind> ended { { QStringLiteral("consumed"), DesktopQrLoginStatusKind::consumed },
        { QStringLiteral("expired"), DesktopQrLoginStatusKind::expired }, { QStringLiteral("unknown"), DesktopQrLoginStatusKind::unknown },
        { QStringLiteral("not_found"), DesktopQrLoginStatusKind::notFound } };
    // An absent status arrives here as an empty text and is refused too.
    if (!ended.contains(state))
        throw DesktopQrLoginException(DesktopQrProblem::unknownState, state);
    // Cleared before the result is returned, so the next startSession begins a new operation
    // instead of resuming the ended session.
    co_await clearJournalEntry(scope.airportId, scope.deviceId, sid, std::nullopt, record.id);
    co_await checkScope(scope, true);
    out.kind = ended.value(state);
    co_return out;
}

// Uses verifyBinding rather than checkScope, so it still works after the login generation has
// moved on. Matching by session id alone removes the entry whatever its status operation is, but
// leaves that of another session.
QCoro::Task<void> DesktopQrLoginService::clearSessionJournal(QrLoginSession session)
{
    const QrLoginScope scope = scopeOfSession(session);
    co_await verifyBinding(scope, true);
    co_await clearJournalEntry(scope.airportId, scope.deviceId, session.sid, std::nullopt, std::nullopt);
    co_await verifyBinding(scope, true);
}
