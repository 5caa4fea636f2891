#pragma once

// The bundle runtime page: the status surface on top, then one collapsible section per policy
// kind the running core advertises, each listing the records in force. It follows the runtime's
// status live while shown.

#include "app/core/bundle_runtime_status.h"
#include "app/runtime/json.h"

#include <QWidget>

#include <functional>
#include <optional>

class BundleRuntime;
class BundleStatusPanel;
class ExpandableStatusPanel;
class QVBoxLayout;

class BundleRuntimeDetailsPage : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        BundleRuntime* runtime = nullptr;
        // The core's "bundle_runtime" capability; none without the bundle functions.
        std::function<std::optional<Json>()> capability;
        bool compact = false;
        bool chinese = false;
        bool embedded = true;
        std::function<void()> back;
    };

    explicit BundleRuntimeDetailsPage(Setup setup, QWidget* parent = nullptr);

    // Whether the running core supports the payload kind (a non-null entry of "payload_kinds").
    bool payloadKindAdvertised(const char* kind) const;

private:
    void show(const BundleRuntimeStatus& status);

    Setup m_setup;
    BundleStatusPanel* m_panel;
    QList<ExpandableStatusPanel*> m_sections;
};
