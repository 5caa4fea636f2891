#include "app/storage/prefs_recovery.h"

#include "app/log/secure_logger.h"
#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/storage/process_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

const QString kPrefsRecoveryTag = QStringLiteral("[PrefsRecovery] ");

// The debug console, which the running application switches off.
void consoleLine(const QString& text)
{
    consolePrint(kPrefsRecoveryTag + text);
}

constexpr int kPreviewBytes = 128;

// Entries of one directory, sorted by name; none when it cannot be listed.
std::optional<std::vector<std::filesystem::directory_entry>> listDirectory(const QString& dir, QString* error)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(QFile::encodeName(dir).toStdString(), ec);
    if (ec) {
        *error = QString::fromStdString(ec.message());
        return std::nullopt;
    }
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            *error = QString::fromStdString(ec.message());
            return std::nullopt;
        }
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

QString pathText(const std::filesystem::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// One spelling for two names of the same file ("dir/./a", "dir//a").
QString comparablePath(const QString& path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString prefsRecoveryOutcomeText(PrefsRecoveryOutcome outcome)
{
    return outcome == PrefsRecoveryOutcome::recovered ? QStringLiteral("PrefsRecoveryOutcome.recovered")
                                                      : QStringLiteral("PrefsRecoveryOutcome.clean");
}

PrefsRecovery::FileOps PrefsRecovery::FileOps::real()
{
    FileOps ops;
    // Plain rename(2): QFile::rename would quietly fall back to copying.
    ops.rename = [](const QString& from, const QString& to) -> std::optional<QString> {
        if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
            return std::nullopt;
        return QString::fromLocal8Bit(std::strerror(errno));
    };
    ops.copy = [](const QString& from, const QString& to) -> std::optional<QString> {
        QFile file(from);
        if (file.copy(to))
            return std::nullopt;
        return file.errorString();
    };
    ops.remove = [](const QString& path) -> std::optional<QString> {
        QFile file(path);
        if (file.remove())
            return std::nullopt;
        return file.errorString();
    };
    return ops;
}

PrefsRecovery::PrefsRecovery(Environment environment)
    : m_env(std::move(environment))
{
}

PrefsRecovery& PrefsRecovery::instance()
{
    static PrefsRecovery* recovery = new PrefsRecovery(Environment {
        ProcessPreferences::source(),
        [] { return PreferencesLocation::directory(); },
        PreferencesLocation::fileBaseName(),
        [] { return PreferencesLocation::path(); },
    });
    return *recovery;
}

bool PrefsRecovery::isDamaged(const QByteArray& bytes)
{
    return JsonPreferencesStore::formatProblem(bytes).has_value();
}

bool PrefsRecovery::isCandidateName(const QString& path, const QString& fileBaseName)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(cut + 1).toLower();
    return name.contains(fileBaseName.toLower()) && name.endsWith(QLatin1String(".json"));
}

QString PrefsRecovery::quarantinePath(const QString& path, const QDateTime& now)
{
    // Milliseconds are the finest unit the clock gives, so the microsecond digits never appear.
    QString stamp = now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    return path + QStringLiteral(".corrupt-") + stamp;
}

QString PrefsRecovery::forensicPreview(const QString& path, const QByteArray& bytes)
{
    const QByteArray shown = bytes.left(kPreviewBytes);
    QStringList hex;
    QString ascii;
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        hex.append(QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')));
        ascii.append(byte >= 32 && byte <= 126 ? QChar(QLatin1Char(c)) : QChar(u'.'));
    }
    return kPrefsRecoveryTag
        + QStringLiteral("Forensic preview of %1: totalBytes=%2 previewBytes=%3 hex=\"%4\" ascii=\"%5\"")
              .arg(path)
              .arg(bytes.size())
              .arg(shown.size())
              .arg(hex.join(QLatin1Char(' ')), ascii);
}

Future<PrefsRecoveryResult> PrefsRecovery::run()
{
    if (m_run)
        return *m_run;
    Future<PrefsRecoveryResult> future = toFuture(runOnce());
    m_run = future;
    future.onReady([this, future] {
        if (future.hasError() && m_run && m_run->sameAs(future))
            m_run.reset();
    });
    return future;
}

QCoro::Task<PrefsRecoveryResult> PrefsRecovery::runOnce()
{
    std::exception_ptr formatError;
    try {
        co_await m_env.open();
        co_return PrefsRecoveryResult { PrefsRecoveryOutcome::clean, std::nullopt };
    } catch (const PreferencesFormatError& e) {
        consoleLine(QStringLiteral("Opening the preferences failed with a format error: ") + e.message());
        formatError = std::current_exception();
    }
    const auto quarantined = quarantine();
    if (!quarantined)
        std::rethrow_exception(formatError);
    co_await m_env.open();
    co_return PrefsRecoveryResult { PrefsRecoveryOutcome::recovered, quarantined };
}

QStringList PrefsRecovery::candidates(const QString& directory) const
{
    QStringList found;
    QString error;
    const auto entries = listDirectory(directory, &error);
    if (!entries) {
        consoleLine(QStringLiteral("Cannot list %1: %2").arg(directory, error));
        return found;
    }
    for (const auto& entry : *entries) {
        std::error_code ec;
        if (entry.is_regular_file(ec)) {
            if (isCandidateName(pathText(entry.path()), m_env.fileBaseName))
                found.append(pathText(entry.path()));
        } else if (entry.is_directory(ec)) {
            QString ignored;
            const auto inner = listDirectory(pathText(entry.path()), &ignored);
            if (!inner)
                continue;
            for (const auto& child : *inner) {
                if (child.is_regular_file(ec) && isCandidateName(pathText(child.path()), m_env.fileBaseName))
                    found.append(pathText(child.path()));
            }
        }
    }
    return found;
}

std::optional<QString> PrefsRecovery::quarantine()
{
    const QString directory = m_env.directory ? m_env.directory() : QString();
    if (directory.isEmpty()) {
        consoleLine(QStringLiteral("The application-data directory could not be determined"));
        return std::nullopt;
    }
    if (!QDir(directory).exists()) {
        consoleLine(QStringLiteral("Cannot list %1: no such directory").arg(directory));
        return std::nullopt;
    }
    const QStringList found = candidates(directory);
    if (found.isEmpty()) {
        consoleLine(QStringLiteral("No candidate preferences file found under ") + directory);
        return std::nullopt;
    }
    const QString failed = comparablePath(m_env.storePath ? m_env.storePath() : QString());
    bool failedFound = false;
    for (const QString& path : found) {
        if (failed.isEmpty() || comparablePath(path) != failed)
            continue;
        failedFound = true;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            consoleLine(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
            continue;
        }
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            consoleLine(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
            continue;
        }
        file.close();
        if (!isDamaged(bytes))
            continue;
        consolePrint(forensicPreview(path, bytes));
        const QString target = quarantinePath(path, Clock::instance().wallNow());
        const auto renameError = m_env.files.rename(path, target);
        if (!renameError) {
            consoleLine(QStringLiteral("Quarantined %1 → %2").arg(path, target));
            return target;
        }
        auto copyError = m_env.files.copy(path, target);
        if (!copyError)
            copyError = m_env.files.remove(path);
        if (!copyError) {
            consoleLine(QStringLiteral("Copied %1 → %2 and deleted original").arg(path, target));
            return target;
        }
        consoleLine(QStringLiteral("Quarantine failed for %1 (rename: %2, copy+delete: %3)").arg(path, *renameError, *copyError));
    }
    if (!failedFound)
        consoleLine(QStringLiteral("The preferences file %1 is not among the candidates under %2").arg(failed, directory));
    return std::nullopt;
}
