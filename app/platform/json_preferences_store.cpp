#include "app/platform/json_preferences_store.h"

#include "app/diagnostics/secure_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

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
    QByteArray temp = target + ".tmp-XXXXXX";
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

QString JsonPreferencesStore::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString JsonPreferencesStore::defaultPath()
{
    const QString dir = defaultDirectory();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(fileName());
}

std::optional<QString> JsonPreferencesStore::formatProblem(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("the file is empty");
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("the file begins with a byte order mark");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return QStringLiteral("the file is not valid UTF-8");
    const auto json = parseJson(bytes);
    if (!json)
        return QStringLiteral("the file is not JSON");
    if (!json->is_object())
        return QStringLiteral("the file's JSON is not an object");
    return std::nullopt;
}

Json JsonPreferencesStore::readDocument(const QString& path)
{
    if (path.isEmpty())
        throw PreferencesIoError(QStringLiteral("no application-data directory"));
    QFile file(path);
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        throw PreferencesIoError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw PreferencesIoError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    if (const auto problem = formatProblem(bytes))
        throw PreferencesFormatError(QStringLiteral("%1: %2").arg(path, *problem));
    return *parseJson(bytes);
}

std::shared_ptr<JsonPreferencesStore> JsonPreferencesStore::open(const QString& path, FileOps files)
{
    return std::shared_ptr<JsonPreferencesStore>(new JsonPreferencesStore(path, readDocument(path), std::move(files)));
}

PreferencesSource JsonPreferencesStore::processSource()
{
    return [] {
        static std::optional<Future<std::shared_ptr<PreferencesStore>>> opened;
        if (!opened) {
            try {
                opened = Future<std::shared_ptr<PreferencesStore>>::ready(std::shared_ptr<PreferencesStore>(open(defaultPath())));
            } catch (...) {
                return Future<std::shared_ptr<PreferencesStore>>::failed(std::current_exception());
            }
        }
        return *opened;
    };
}

JsonPreferencesStore::JsonPreferencesStore(QString path, Json document, FileOps files)
    : m_path(std::move(path))
    , m_document(std::move(document))
    , m_files(std::move(files))
{
}

std::optional<PreferenceValue> JsonPreferencesStore::value(const QString& key) const
{
    const auto it = m_document.find(key.toStdString());
    if (it == m_document.end())
        return std::nullopt;
    const Json& v = *it;
    switch (v.type()) {
    case Json::value_t::string:
        return PreferenceValue(toQString(v.get<std::string>()));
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
            list.append(toQString(element.get<std::string>()));
        }
        return PreferenceValue(list);
    }
    default:
        return std::nullopt;
    }
}

bool JsonPreferencesStore::contains(const QString& key) const
{
    return m_document.contains(key.toStdString());
}

std::optional<Json> JsonPreferencesStore::rawValue(const QString& key) const
{
    const auto it = m_document.find(key.toStdString());
    if (it == m_document.end())
        return std::nullopt;
    return *it;
}

QStringList JsonPreferencesStore::keys() const
{
    QStringList result;
    for (auto it = m_document.begin(); it != m_document.end(); ++it)
        result.append(toQString(it.key()));
    return result;
}

Future<bool> JsonPreferencesStore::set(const QString& key, const PreferenceValue& value)
{
    m_document[key.toStdString()] = toJsonValue(value);
    return Future<bool>::ready(persist());
}

Future<bool> JsonPreferencesStore::remove(const QString& key)
{
    m_document.erase(key.toStdString());
    return Future<bool>::ready(persist());
}

Future<void> JsonPreferencesStore::reload()
{
    try {
        m_document = readDocument(m_path);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    return Future<void>::ready();
}

bool JsonPreferencesStore::persist()
{
    QString error;
    if (writeFileAtomically(m_files, m_path, compactJson(m_document), &error))
        return true;
    appLog(QStringLiteral("[Preferences] Could not write %1: %2").arg(m_path, error));
    return false;
}
