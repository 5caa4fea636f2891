#pragma once

// What the fetch loop reads of the core's "bundle_runtime" capability: the payload kinds it
// asks for, the kernel report it sends, the build channel and whether the core can clear a
// remote kill switch while its bundle runtime is not running. Stateless: every call reads the
// capability afresh.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class BundleCapabilityProbe {
public:
    struct Sources {
        // The "bundle_runtime" block; none when the core's bundle group is not bound.
        std::function<std::optional<Json>()> capability;
        // zyn_ver, "unknown" when the core gives none.
        std::function<QString()> coreVersion;
        // The channel this build was made for.
        QString buildSetting = QStringLiteral("appstore");
    };

    explicit BundleCapabilityProbe(Sources sources);
    // Over the process's core bindings.
    static BundleCapabilityProbe forProcess();

    std::optional<QStringList> supportedPayloadKinds() const;
    std::optional<Json> kernelReport() const;
    std::optional<QString> buildChannel() const;
    bool offlineRemoteClear() const;

    // The trimmed version without one leading "v", when it is a Semantic Versioning 2.0.0 text.
    static std::optional<QString> normalizedKernelVersion(const QString& raw);
    // One of "appstore", "testflight", "internal", "direct", "unknown" after trimming and
    // lower-casing; none otherwise.
    static std::optional<QString> normalizedChannel(const Json& value);

private:
    Sources m_sources;
};
