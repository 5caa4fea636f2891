#pragma once

// The card at the top of the bundle runtime page: the active bundle, the local last-known-good
// copy and its age, the last activation and the kill-switch strip, with a banner above it while
// the middleware has been out of reach for long or the runtime fell back to the legacy mode.
// Its refresh reads the core's local status only; it sends nothing to the service.

#include "app/core/bundle_runtime_status.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

enum class BundleStatusSeverity { none, info, warning, error };

class BundleStatusPanel : public QWidget {
    Q_OBJECT
public:
    // refresh: reads and applies the core's status now (BundleRuntime::refreshStatus); may throw.
    BundleStatusPanel(bool compact, bool chinese, std::function<void()> refresh, QWidget* parent = nullptr);

    void setStatus(const BundleRuntimeStatus& status);
    bool busy() const { return m_busy; }
    void refresh();

    static BundleStatusSeverity severity(const BundleRuntimeStatus& status);
    static QString severityMessage(const BundleRuntimeStatus& status, bool chinese);
    static QString compactAge(qint64 seconds);

private:
    void rebuild();

    bool m_compact;
    bool m_chinese;
    std::function<void()> m_refresh;
    BundleRuntimeStatus m_status;
    bool m_busy = false;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};
