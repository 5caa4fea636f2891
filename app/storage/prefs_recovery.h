#pragma once

// Keeps the application startable when the preferences file is damaged: when opening the
// store fails with a format error, the damaged file is moved aside (".corrupt-<UTC time>")
// and the store is opened again from an empty state. Only the file the store opens is moved:
// another damaged candidate beside it is not why the open failed.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

enum class PrefsRecoveryOutcome { clean, recovered };
// "PrefsRecoveryOutcome.clean" / "PrefsRecoveryOutcome.recovered".
QString prefsRecoveryOutcomeText(PrefsRecoveryOutcome outcome);

struct PrefsRecoveryResult {
    PrefsRecoveryOutcome outcome = PrefsRecoveryOutcome::clean;
    std::optional<QString> quarantinedPath; // only for recovered
};

class PrefsRecovery {
public:
    // File operations, replaceable so tests can refuse one. Each answers an error text or none.
    struct FileOps {
        std::function<std::optional<QString>(const QString& from, const QString& to)> rename;
        std::function<std::optional<QString>(const QString& from, const QString& to)> copy;
        std::function<std::optional<QString>(const QString& path)> remove;
        static FileOps real();
    };

    struct Environment {
        PreferencesSource open; // opens the preferences store
        std::function<QString()> directory; // the application-data directory; empty when unknown
        QString fileBaseName; // candidate files contain it
        std::function<QString()> storePath; // the file open reads
        FileOps files = FileOps::real();
    };

    explicit PrefsRecovery(Environment environment);

    // Over the process's preferences store and its directory.
    static PrefsRecovery& instance();

    // One run per process: later calls share the first call's future. A failed run is
    // forgotten before its error reaches the callers, so the next call runs again.
    Future<PrefsRecoveryResult> run();

    // Empty, a UTF-8 byte order mark, not UTF-8, not JSON, or JSON that is not an object.
    static bool isDamaged(const QByteArray& bytes);
    // The last path component (split on "/" and "\"), in lower case, contains the base
    // name and ends with ".json".
    static bool isCandidateName(const QString& path, const QString& fileBaseName);
    // path + ".corrupt-" + the UTC time as YYYY-MM-DDTHH-MM-SS-mmmZ.
    static QString quarantinePath(const QString& path, const QDateTime& now);
    // The console line showing the first 128 bytes as hex and as printable ASCII.
    static QString forensicPreview(const QString& path, const QByteArray& bytes);

private:
    QCoro::Task<PrefsRecoveryResult> runOnce();
    std::optional<QString> quarantine();
    QStringList candidates(const QString& directory) const;

    Environment m_env;
    std::optional<Future<PrefsRecoveryResult>> m_run;
};
