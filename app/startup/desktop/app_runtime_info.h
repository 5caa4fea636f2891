#pragma once

// What is running: the application's version and build (compiled in) and the native core's
// version once the core answers. Listeners hear only real changes.
//
// Threads: main thread. infoChanged is emitted synchronously from publish().

#include "app/runtime/future.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

struct AppVersionInfo {
    QString version;
    QString buildNumber;
    std::optional<QString> coreVersion;
    bool operator==(const AppVersionInfo&) const = default;
};

class AppRuntimeInfo : public QObject {
    Q_OBJECT
public:
    // The core's version, or none (any failure is the query's to log).
    using CoreVersionQuery = std::function<Future<std::optional<QString>>()>;

    AppRuntimeInfo(QString version, QString buildNumber, CoreVersionQuery queryCore, QObject* parent = nullptr);
    static AppRuntimeInfo& instance();

    const AppVersionInfo& info() const { return m_info; }
    // Memoised for the process: the package constants, then a core version refresh.
    Future<void> load();
    // Joins a refresh in flight, else starts one.
    Future<void> refreshCoreVersion();
    void publish(const AppVersionInfo& info);

signals:
    void infoChanged(const AppVersionInfo& info);

private:
    AppVersionInfo m_info;
    CoreVersionQuery m_queryCore;
    std::optional<Future<void>> m_load;
    std::optional<Future<void>> m_refresh;
};

// The core service's answer: the runtime status's "core_version", the capabilities', then
// the library's own; none on failure.
Future<std::optional<QString>> queryKilnCoreVersion();
