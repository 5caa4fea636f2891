#include "app/platform/json_preferences_store.h"

#include "app/platform/json_preferences_store_reader.h"
#include "app/platform/preferences_location.h"
#include "app/platform/writer_temporaries.h"
#include "app/runtime/worker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

Json toJsonValue(const PreferenceValue& value)
{
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
                return v.toStdString();
            } else if constexpr (std::is_same_v<T, QStringList>) {
                Json array = Json::array();
                for (const QString& s : v)
                    array.push_back(s.toStdString());
                return array;
            } else {
                return v;
            }
        },
        value);
}

// The value the store hands out for a member of the file, or none for other JSON.
std::optional<PreferenceValue> preferenceValueOf(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::string:
        return PreferenceValue(toQString(v.get_ref<const std::string&>()));
    case Json::value_t::boolean:
        return PreferenceValue(v.get<bool>());
    case Json::value_t::number_integer:
        return PreferenceValue(qint64(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
        if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return PreferenceValue(qint64(v.get<std::uint64_t>()));
    case Json::value_t::number_float:
        return PreferenceValue(v.get<double>());
    case Json::value_t::array: {
        QStringList list;
        for (const Json& element : v) {
            if (!element.is_string())
                return std::nullopt;
            list.append(toQString(element.get_ref<const std::string&>()));
        }
        return PreferenceValue(list);
    }
    default:
        return std::nullopt;
    }
}

// Whether every character of text is Latin-1, looked at a block at a time so that a text
// that is not stops early.
bool isLatin1(QStringView text)
{
    const char16_t* units = text.utf16();
    const qsizetype count = text.size();
    constexpr qsizetype kBlock = 4096;
    for (qsizetype from = 0; from < count; from += kBlock) {
        const qsizetype to = std::min(count, from + kBlock);
        char16_t bits = 0;
        for (qsizetype i = from; i < to; ++i)
            bits |= units[i];
        if (bits > 0xff)
            return false;
    }
    return true;
}

bool keptAsLatin1(const QString& text)
{
    return text.size() >= JsonPreferencesStore::kLatin1TextLength && isLatin1(text);
}

// Every store that may still hold changes, for the flush at the end of the application.
std::mutex& liveStoresMutex()
{
    static std::mutex mutex;
    return mutex;
}

QList<std::weak_ptr<JsonPreferencesStore>>& liveStores()
{
    static QList<std::weak_ptr<JsonPreferencesStore>> stores;
    return stores;
}

void flushLiveStores()
{
    QList<std::weak_ptr<JsonPreferencesStore>> stores;
    {
        std::lock_guard lock(liveStoresMutex());
        stores = liveStores();
    }
    for (const auto& weak : stores) {
        if (const auto store = weak.lock())
            store->flushAtExit();
    }
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

// Writes bytes to path so that a crash leaves either the old or the new file: temporary
// file, fsync, close, rename over the old one, fsync of the directory. A failed step
// removes the temporary file.
bool writeFileAtomically(const JsonPreferencesStore::FileOps& files, const QString& path, const QByteArray& bytes, QString* error)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create ") + dir;
        return false;
    }
    const QByteArray target = QFile::encodeName(path);
    // The writer's process id in the name: another instance's open leaves a live write alone.
    QByteArray temp = QFile::encodeName(WriterTemporaries::prefixFor(path)) + "XXXXXX";
    const int fd = files.createTemporary(temp);
    if (fd < 0) {
        *error = QStringLiteral("cannot create temporary file: ") + errnoText();
        return false;
    }
    bool ok = files.write(fd, bytes) && files.sync(fd);
    if (!ok)
        *error = errnoText();
    if (!files.close(fd) && ok) {
        ok = false;
        *error = errnoText();
    }
    if (ok && !files.rename(temp, target)) {
        ok = false;
        *error = QStringLiteral("rename: ") + errnoText();
    }
    if (!ok) {
        files.unlink(temp);
        return false;
    }
    if (!files.syncDirectory(QFile::encodeName(dir))) {
        *error = QStringLiteral("directory fsync: ") + errnoText();
        return false;
    }
    return true;
}

} // namespace

JsonPreferencesStore::FileOps JsonPreferencesStore::FileOps::real()
{
    FileOps ops;
    ops.createTemporary = [](QByteArray& pathTemplate) {
        const int fd = ::mkstemp(pathTemplate.data());
        if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(pathTemplate.constData());
            errno = saved;
            return -1;
        }
        return fd;
    };
    ops.write = &writeAll;
    ops.sync = [](int fd) { return ::fsync(fd) == 0; };
    ops.close = [](int fd) { return ::close(fd) == 0; };
    ops.rename = [](const QByteArray& from, const QByteArray& to) { return ::rename(from.constData(), to.constData()) == 0; };
    ops.unlink = [](const QByteArray& path) { return ::unlink(path.constData()) == 0; };
    ops.syncDirectory = [](const QByteArray& directory) {
        const int dirFd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY);
        if (dirFd < 0)
            return false;
        const bool synced = ::fsync(dirFd) == 0;
        const int saved = errno;
        ::close(dirFd);
        errno = saved;
        return synced;
    };
    return ops;
}

namespace {

// Why bytes are not a preferences file, or none; then members (when given) are its members.
std::optional<QString> readDocument(const QByteArray& bytes, QList<PreferencesFileMember>* members)
{
    if (bytes.isEmpty())
        return QStringLiteral("the file is empty");
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("the file begins with a byte order mark");
    if (std::optional<QList<PreferencesFileMember>> read = readPreferencesFileMembers(bytes, JsonPreferencesStore::kLatin1TextLength)) {
        if (members)
            *members = std::move(*read);
        return std::nullopt;
    }
    // The parser decides what the one-pass reading refused. It accepts well-formed UTF-8 only,
    // in texts and (being ASCII) outside them, so only bytes it refuses need the check that
    // says which of the two they are not.
    std::optional<Json> json = parseJson(bytes);
    if (!json)
        return QByteArrayView(bytes).isValidUtf8() ? QStringLiteral("the file is not JSON") : QStringLiteral("the file is not valid UTF-8");
    if (!json->is_object())
        return QStringLiteral("the file's JSON is not an object");
    if (members) {
        for (auto it = json->begin(); it != json->end(); ++it)
            members->append({ toQString(it.key()), std::move(it.value()) });
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> JsonPreferencesStore::formatProblem(const QByteArray& bytes)
{
    return readDocument(bytes, nullptr);
}

JsonPreferencesStore::Members JsonPreferencesStore::readMembers(const QString& path)
{
    if (path.isEmpty())
        throw PreferencesIoError(QStringLiteral("no application-data directory"));
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw PreferencesIoError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw PreferencesIoError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QList<PreferencesFileMember> read;
    if (const auto problem = readDocument(bytes, &read))
        throw PreferencesFormatError(QStringLiteral("%1: %2").arg(path, *problem));
    bytes = QByteArray(); // the values hold what is needed of the file
    Members members;
    members.reserve(read.size());
    // A long text read as UTF-16 (escaped, or not ASCII) is turned into bytes here, at open.
    const auto storedText = [](QString text) {
        return keptAsLatin1(text) ? Stored(Latin1Text { text.toLatin1() }) : Stored(PreferenceValue(std::move(text)));
    };
    for (PreferencesFileMember& member : read) {
        if (QByteArray* ascii = std::get_if<QByteArray>(&member.value)) {
            members.append({ std::move(member.key), Stored(Latin1Text { std::move(*ascii) }) });
            continue;
        }
        if (QString* text = std::get_if<QString>(&member.value)) {
            members.append({ std::move(member.key), storedText(std::move(*text)) });
            continue;
        }
        Json& json = std::get<Json>(member.value);
        std::optional<PreferenceValue> value = preferenceValueOf(json);
        if (QString* text = value ? std::get_if<QString>(&*value) : nullptr)
            members.append({ std::move(member.key), storedText(std::move(*text)) });
        else
            members.append({ std::move(member.key), value ? Stored(std::move(*value)) : Stored(std::move(json)) });
    }
    return members;
}

// The compact writer's text of the object the members make, without building it: a text
// value goes from its QString straight into the file's bytes.
QByteArray JsonPreferencesStore::serialize(const Members& members)
{
    QByteArray out;
    out.append('{');
    for (const Member& member : members) {
        if (out.size() > 1)
            out.append(',');
        appendCompactJsonString(out, member.key);
        out.append(':');
        const PreferenceValue* value = std::get_if<PreferenceValue>(&member.value);
        if (const Latin1Text* latin1 = std::get_if<Latin1Text>(&member.value)) {
            appendLatin1JsonString(out, latin1->bytes);
        } else if (!value) {
            out.append(compactJson(std::get<Json>(member.value)));
        } else if (const QString* text = std::get_if<QString>(value)) {
            appendCompactJsonString(out, *text);
        } else if (const QStringList* list = std::get_if<QStringList>(value)) {
            out.append('[');
            for (qsizetype i = 0; i < list->size(); ++i) {
                if (i > 0)
                    out.append(',');
                appendCompactJsonString(out, list->at(i));
            }
            out.append(']');
        } else {
            out.append(compactJson(toJsonValue(*value)));
        }
    }
    out.append('}');
    return out;
}

JsonPreferencesStore::WriteOutcome JsonPreferencesStore::writeMembers(const FileOps& files, const QString& path, const Members& members)
{
    WriteOutcome outcome;
    outcome.ok = writeFileAtomically(files, path, serialize(members), &outcome.error);
    return outcome;
}

JsonPreferencesStore::WriteOutcome JsonPreferencesStore::convertAndWriteMembers(const FileOps& files, const QString& path, Members members)
{
    QList<Latin1Form> forms;
    for (Member& member : members) {
        const PreferenceValue* value = std::get_if<PreferenceValue>(&member.value);
        const QString* text = value ? std::get_if<QString>(value) : nullptr;
        if (!text || !keptAsLatin1(*text))
            continue;
        Latin1Form form { member.key, *text, text->toLatin1() };
        member.value = Latin1Text { form.bytes };
        forms.append(std::move(form));
    }
    WriteOutcome outcome = writeMembers(files, path, members);
    outcome.latin1Forms = std::move(forms);
    return outcome;
}

void JsonPreferencesStore::adoptLatin1Forms(QList<Latin1Form> forms)
{
    if (forms.isEmpty())
        return;
    for (Latin1Form& form : forms) {
        const qsizetype i = indexOf(form.key);
        if (i < 0)
            continue;
        const PreferenceValue* value = std::get_if<PreferenceValue>(&m_members.at(i).value);
        const QString* text = value ? std::get_if<QString>(value) : nullptr;
        // A text set again since the write began is the next write's to convert.
        if (!text || !text->isSharedWith(form.text))
            continue;
        releaseInWorker(std::exchange(m_members[i].value, Stored(Latin1Text { std::move(form.bytes) })));
    }
    releaseInWorker(std::move(forms)); // the texts the forms were made from: megabytes
}

void JsonPreferencesStore::removeStaleTemporaries(const FileOps& files, const QString& path)
{
    const QFileInfo info(path);
    const QDir dir = info.absoluteDir();
    if (!dir.exists())
        return;
    // The caller holds that no store of this process writes the file: its own names go too.
    for (const QString& name : WriterTemporaries::leftovers(dir, info.fileName(), true))
        files.unlink(QFile::encodeName(dir.filePath(name)));
    // Names without a writer's id (mkstemp's six letters and digits right after the file's own
    // name) come from builds before it was added; a write takes well under a second, so one
    // untouched for an hour is a leftover. File times are the system's, so is the cutoff.
    const QRegularExpression unowned(
        QStringLiteral("\\A") + QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.tmp-[A-Za-z0-9]{6}\\z"));
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QFileInfo& entry :
        dir.entryInfoList({ info.fileName() + QStringLiteral(".tmp-*") }, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks)) {
        if (unowned.match(entry.fileName()).hasMatch() && entry.lastModified().toUTC() < cutoff)
            files.unlink(QFile::encodeName(entry.filePath()));
    }
}

std::shared_ptr<JsonPreferencesStore> JsonPreferencesStore::open(const QString& path, FileOps files)
{
    std::lock_guard lock(liveStoresMutex());
    QList<std::weak_ptr<JsonPreferencesStore>>& stores = liveStores();
    stores.removeIf([](const std::weak_ptr<JsonPreferencesStore>& weak) { return weak.expired(); });
    // A temporary file is stale unless a store of this process may be writing it now.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const bool writtenHere = std::any_of(stores.cbegin(), stores.cend(), [&](const std::weak_ptr<JsonPreferencesStore>& weak) {
        const auto live = weak.lock();
        return live && QFileInfo(live->path()).absoluteFilePath() == absolute;
    });
    if (!path.isEmpty() && !writtenHere)
        removeStaleTemporaries(files, path);
    std::shared_ptr<JsonPreferencesStore> store(new JsonPreferencesStore(path, readMembers(path), std::move(files)));
    if (stores.isEmpty()) {
        static const bool registered = [] {
            qAddPostRoutine(&flushLiveStores);
            return true;
        }();
        Q_UNUSED(registered);
    }
    stores.append(store);
    return store;
}

JsonPreferencesStore::JsonPreferencesStore(QString path, Members members, FileOps files)
    : m_path(std::move(path))
    , m_members(std::move(members))
    , m_files(std::move(files))
{
}

JsonPreferencesStore::~JsonPreferencesStore()
{
    // The changes reach the disk; their answers stay unsettled, since whoever waits for them
    // may be going away too.
    flushAtExit();
}

qsizetype JsonPreferencesStore::indexOf(const QString& key) const
{
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        if (m_members.at(i).key == key)
            return i;
    }
    return -1;
}

std::optional<PreferenceValue> JsonPreferencesStore::value(const QString& key) const
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return std::nullopt;
    const Stored& stored = m_members.at(i).value;
    if (const PreferenceValue* value = std::get_if<PreferenceValue>(&stored))
        return *value;
    if (const Latin1Text* latin1 = std::get_if<Latin1Text>(&stored))
        return PreferenceValue(QString::fromLatin1(latin1->bytes));
    return std::nullopt;
}

bool JsonPreferencesStore::contains(const QString& key) const
{
    return indexOf(key) >= 0;
}

std::optional<Json> JsonPreferencesStore::rawValue(const QString& key) const
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return std::nullopt;
    const Stored& stored = m_members.at(i).value;
    if (const PreferenceValue* value = std::get_if<PreferenceValue>(&stored))
        return toJsonValue(*value);
    if (const Latin1Text* latin1 = std::get_if<Latin1Text>(&stored))
        return Json(QString::fromLatin1(latin1->bytes).toStdString());
    return std::get<Json>(stored);
}

std::optional<QByteArray> JsonPreferencesStore::latin1Text(const QString& key) const
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return std::nullopt;
    if (const Latin1Text* latin1 = std::get_if<Latin1Text>(&m_members.at(i).value))
        return latin1->bytes;
    return std::nullopt;
}

QStringList JsonPreferencesStore::keys() const
{
    QStringList result;
    result.reserve(m_members.size());
    for (const Member& member : m_members)
        result.append(member.key);
    return result;
}

Future<bool> JsonPreferencesStore::set(const QString& key, const PreferenceValue& value)
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        m_members.append({ key, Stored(value) });
    else
        releaseInWorker(std::exchange(m_members[i].value, Stored(value))); // a replaced snapshot is megabytes
    return persist();
}

Future<bool> JsonPreferencesStore::remove(const QString& key)
{
    if (const qsizetype i = indexOf(key); i >= 0)
        m_members.removeAt(i);
    return persist();
}

Future<void> JsonPreferencesStore::reload()
{
    flush();
    try {
        m_members = readMembers(m_path);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    return Future<void>::ready();
}

Future<bool> JsonPreferencesStore::persist()
{
    // Once the application ends no worker's answer can come back, nor would anything wait
    // for the write before the process does.
    if (m_exiting || !QCoreApplication::instance()) {
        flush();
        return Future<bool>::ready(writeHere());
    }
    // A change made while a write runs goes with the next one, which starts when it ends.
    Completer<bool> answer;
    m_pending.append(answer);
    if (!m_writing)
        startWorkerWrite();
    return answer.future();
}

void JsonPreferencesStore::startWorkerWrite()
{
    m_writing = true;
    const quint64 write = ++m_writeCount;
    m_carried = std::exchange(m_pending, {});
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->running = true;
        m_worker->outcome.reset();
    }
    // The values are shared, not copied: the worker serialises and writes them.
    workerPool().start([files = m_files, path = m_path, members = m_members, worker = m_worker, self = weak_from_this(), write] {
        WriteOutcome outcome = convertAndWriteMembers(files, path, members);
        std::lock_guard lock(worker->mutex);
        worker->running = false;
        worker->outcome = std::move(outcome);
        // Posted before the end of the application, which waits for this, takes it away.
        QObject* mainThread = worker->exiting ? nullptr : QCoreApplication::instance();
        if (mainThread) {
            QMetaObject::invokeMethod(
                mainThread,
                [self, write] {
                    // A flush may have settled this write already and started the next.
                    if (const auto store = self.lock(); store && store->m_writing && store->m_writeCount == write)
                        store->waitForWorker(); // the worker is done: this only settles its answers
                },
                Qt::QueuedConnection);
        }
        worker->done.notify_all();
    });
}

bool JsonPreferencesStore::waitForWorker()
{
    if (!m_writing)
        return false;
    WriteOutcome outcome;
    {
        std::unique_lock lock(m_worker->mutex);
        m_worker->done.wait(lock, [this] { return !m_worker->running; });
        // Taken, not copied: the outcome holds the texts its byte forms were made from.
        if (m_worker->outcome)
            outcome = std::move(*m_worker->outcome);
        m_worker->outcome.reset();
    }
    finishWorkerWrite(std::move(outcome));
    return true;
}

void JsonPreferencesStore::finishWorkerWrite(WriteOutcome outcome)
{
    m_writing = false;
    if (!outcome.ok)
        reportFailure(outcome.error);
    // Whether or not the file took them, the bytes are the same texts.
    adoptLatin1Forms(std::move(outcome.latin1Forms));
    const QList<Completer<bool>> carried = std::exchange(m_carried, {});
    if (!m_pending.isEmpty())
        startWorkerWrite();
    for (Completer<bool> answer : carried)
        answer.complete(outcome.ok);
}

void JsonPreferencesStore::flush()
{
    while (waitForWorker()) { }
}

void JsonPreferencesStore::flushAtExit()
{
    m_exiting = true;
    {
        std::unique_lock lock(m_worker->mutex);
        m_worker->done.wait(lock, [this] { return !m_worker->running; });
        m_worker->exiting = true;
    }
    // Nothing runs after this: the changes reach the disk, their answers stay unsettled.
    if (!m_pending.isEmpty())
        writeMembers(m_files, m_path, m_members);
    m_writing = false;
    m_pending.clear();
    m_carried.clear();
}

bool JsonPreferencesStore::writeHere()
{
    const WriteOutcome outcome = writeMembers(m_files, m_path, m_members);
    if (!outcome.ok)
        reportFailure(outcome.error);
    return outcome.ok;
}

void JsonPreferencesStore::reportFailure(const QString& error) const
{
    if (m_onWriteFailure)
        m_onWriteFailure(m_path, error);
}
