#pragma once

// Puts a build of devcore where the core loader looks for it (a program folder of the
// test's own), pins its digest, and scripts it through its control file.

#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/platform/pinned_digest_verifier.h"
#include "app/runtime/json.h"
#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Delivers real events (workers, sockets) until done() holds or the real-time limit passes.
inline bool processEventsUntil(const std::function<bool()>& done, int limitMs = 10000)
{
    QDeadlineTimer deadline(limitMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

class CoreInstall {
public:
    CoreInstall()
    {
        QDir().mkpath(executableDir());
        QDir().mkpath(appDataDir());
        m_control = m_dir.filePath(QStringLiteral("control.json"));
        qputenv("ZYNCORE_CONTROL_FILE", QFile::encodeName(m_control));
        script(Json::object());
    }
    ~CoreInstall() { qunsetenv("ZYNCORE_CONTROL_FILE"); }

    QString executableDir() const { return m_dir.filePath(QStringLiteral("program")); }
    QString appDataDir() const { return m_dir.filePath(QStringLiteral("appdata")); }

    // Copies library under the program folder (data/zyn-rt by default) as libzyncore.so.
    QString install(const QString& library, const QString& folder = QStringLiteral("data/zyn-rt")) const
    {
        const QString dir = QDir(executableDir()).filePath(folder);
        QDir().mkpath(dir);
        const QString target = QDir(dir).filePath(QStringLiteral("libzyncore.so"));
        QFile::remove(target);
        if (!QFile::copy(library, target))
            return {};
        return target;
    }
    static QString digestOf(const QString& path) { return PinnedDigestVerifier::fileDigest(path).value_or(QString()); }

    // Bindings over this program folder, accepting exactly digests.
    std::unique_ptr<KilnFfiBindings> bindings(const QStringList& digests) const
    {
        auto locator = std::make_shared<CoreLibraryLocator>(executableDir(), appDataDir(), &appLog);
        KilnFfiBindings::Dependencies deps;
        deps.findLibrary = [locator] { return locator->findCoreLibrary(); };
        deps.displayPath = [locator](const QString& path) { return locator->displayLibraryPath(path); };
        deps.verifier = std::make_shared<PinnedDigestVerifier>(digests, &appLog);
        return std::make_unique<KilnFfiBindings>(std::move(deps));
    }

    // Installs library and answers loaded bindings that accept it.
    std::unique_ptr<KilnFfiBindings> loaded(const QString& library = QStringLiteral(ZYNCORE_PATH))
    {
        const QString path = install(library);
        auto b = bindings({ digestOf(path) });
        Future<bool> ok = b->initialize();
        if (!waitUntilReady(ok) || ok.hasError() || !ok.result())
            return nullptr;
        return b;
    }

    // Replaces the control file; the core reads it on every call, also from its workers,
    // so the new text arrives whole (write and rename).
    void script(const Json& doc) const
    {
        QSaveFile file(m_control);
        file.open(QIODevice::WriteOnly);
        file.write(compactJson(doc));
        file.commit();
    }

private:
    QTemporaryDir m_dir;
    QString m_control;
};
