#include "app/startup/temp_file_cleaner.h"

#include "app/platform/temp_folder_sweep.h"
#include "app/runtime/worker.h"

TempFileCleaner::TempFileCleaner(std::function<QString()> directory, Clock* clock)
    : m_directory(directory ? std::move(directory) : [] { return TempFolderSweep::temporaryDirectory(); })
    , m_clockOverride(clock)
{
}

TempFileCleaner& TempFileCleaner::instance()
{
    static TempFileCleaner* cleaner = new TempFileCleaner();
    return *cleaner;
}

Future<int> TempFileCleaner::cleanupStale()
{
    const QString folder = m_directory();
    if (folder.isEmpty())
        return Future<int>::ready(0);
    const QDateTime cutoff = clock().wallNow().addMSecs(-std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAge).count());
    Completer<int> done;
    Future<int> swept = runInWorker([folder, cutoff] {
        return TempFolderSweep::removeOwnedFiles(
            folder, [](const QString& name) { return name.startsWith(QLatin1String("tarnwell_")) && name.endsWith(QLatin1String(".tmp")); },
            cutoff);
    });
    swept.onReady([swept, done]() mutable { done.complete(swept.hasError() ? 0 : swept.result()); });
    return done.future();
}
