#include "app/bundles/confirmed_journal_store.h"

#include "app/platform/writer_temporaries.h"
#include "app/runtime/app_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

AppError ioError(const QString& message)
{
    return AppError(QStringLiteral("confirmed_journal_io"), message);
}

bool confirmedJournalStoreSyncDirectory(const QString& directory, QString& error)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        error = QStringLiteral("cannot open the journal directory to sync it");
        return false;
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
        error = QStringLiteral("cannot sync the journal directory");
        return false;
    }
    return true;
}

// Temporaries of target that a killed write left: writes run one at a time in this process, so
// its own are leftovers too; another process's only once it no longer runs.
void removeLeftoverTemporaries(const QString& target)
{
    const QFileInfo info(target);
    const QDir dir = info.absoluteDir();
    for (const QString& name : WriterTemporaries::leftovers(dir, info.fileName(), true))
        QFile::remove(dir.filePath(name));
    // Earlier builds named them "<file>.<pid>.<n>.tmp".
    static const QRegularExpression earlier(QStringLiteral("\\A(.+)\\.([0-9]{1,10})\\.[0-9]+\\.tmp\\z"));
    for (const QString& name : dir.entryList({ info.fileName() + QStringLiteral(".*.tmp") }, QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch match = earlier.match(name);
        if (!match.hasMatch() || match.captured(1) != info.fileName())
            continue;
        const qint64 writer = match.captured(2).toLongLong();
        if (writer == QCoreApplication::applicationPid() || !WriterTemporaries::processRuns(writer))
            QFile::remove(dir.filePath(name));
    }
}

bool renameOver(const QString& from, const QString& to, QString& error)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

ConfirmedJournalStore::ConfirmedJournalStore(QString directory, Rename rename, SyncDirectory syncDirectory)
    : m_directory(std::move(directory))
    , m_rename(rename ? std::move(rename) : Rename(renameOver))
    , m_syncDirectory(syncDirectory ? std::move(syncDirectory) : SyncDirectory(confirmedJournalStoreSyncDirectory))
{
}

ConfirmedJournalStore& ConfirmedJournalStore::instance()
{
    static ConfirmedJournalStore* store = new ConfirmedJournalStore(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("bundle_runtime_confirmed")));
    return *store;
}

QString ConfirmedJournalStore::path(const QString& scope, bool ensureDirectory) const
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    if (!digest.match(scope).hasMatch())
        throw ArgumentError(QStringLiteral("scope"), QStringLiteral("expected authentication digest"));
    if (ensureDirectory && !QDir().mkpath(m_directory))
        throw ioError(QStringLiteral("cannot create the journal directory"));
    return QDir(m_directory).filePath(scope + QStringLiteral(".json"));
}

std::optional<QList<Json>> ConfirmedJournalStore::read(const QString& scope) const
{
    const QString file = path(scope);
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || info.size() > kMaxBytes)
        return std::nullopt;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = in.read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes)
        return std::nullopt;
    const std::optional<Json> doc = parseJson(bytes);
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto version = doc->find("version");
    const auto envelopes = doc->find("envelopes");
    if (version == doc->end() || !version->is_number_integer() || version->get<qint64>() != 1)
        return std::nullopt;
    if (envelopes == doc->end() || !envelopes->is_array() || envelopes->size() > kMaxEnvelopes)
        return std::nullopt;
    QList<Json> out;
    for (const Json& envelope : *envelopes) {
        if (!envelope.is_object())
            return std::nullopt;
        out.append(envelope);
    }
    return out;
}

void ConfirmedJournalStore::write(const QString& scope, QList<Json> envelopes)
{
    while (envelopes.size() > kMaxEnvelopes)
        envelopes.removeFirst();
    Json list = Json::array();
    for (const Json& envelope : envelopes)
        list.push_back(envelope);
    const QByteArray bytes = compactJson(Json { { "version", 1 }, { "envelopes", list } });
    if (bytes.size() > kMaxBytes)
        throw AppError(QStringLiteral("state"), QStringLiteral("confirmed envelopes exceed kernel byte cap"));
    const QString target = path(scope, true);
    removeLeftoverTemporaries(target);
    const QString temp = WriterTemporaries::prefixFor(target) + QString::number(m_tempCounter++);
    try {
        QFile out(temp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw ioError(QStringLiteral("cannot create the temporary journal: ") + out.errorString());
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (out.write(bytes) != bytes.size() || !out.flush() || ::fsync(out.handle()) != 0)
            throw ioError(QStringLiteral("cannot write the temporary journal: ") + out.errorString());
        out.close();
        QFile back(temp);
        if (!back.open(QIODevice::ReadOnly) || back.readAll() != bytes)
            throw ioError(QStringLiteral("the temporary journal did not read back as written"));
        back.close();
        QString error;
        if (!m_rename(temp, target, error))
            throw ioError(QStringLiteral("cannot rename the journal into place: ") + error);
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
    if (QFile::exists(temp))
        QFile::remove(temp);
    syncDirectory();
}

void ConfirmedJournalStore::syncDirectory() const
{
    QString error;
    if (!m_syncDirectory(m_directory, error))
        throw ioError(error);
}

void ConfirmedJournalStore::remove(const QString& scope)
{
    const QString file = path(scope);
    if (QFile::exists(file)) {
        QFile::remove(file);
        syncDirectory();
    }
}
