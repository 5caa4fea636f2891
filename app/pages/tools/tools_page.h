#pragma once

// The root shell's tools sub-page, as far as it is built: the header whose hidden gesture
// (five taps on the title, then three on the subtitle) opens the two-factor check for an
// encrypted debug-log session, and while a session runs the "Debug On" pill, the debug card
// with its Disable action and the client logs panel. The network tools are not built yet;
// their place says so.
//
// Keys (objectName): "tools_page", "tools_title", "tools_subtitle", "tools_debug_pill",
// "tools_debug_card", "tools_debug_disable", the panel's own keys ("debug_log_panel", ...),
// "tools_crash_tests" with "tools_crash_panic", "tools_crash_segfault", "tools_crash_divzero".
//
// Threads: main thread. The session belongs to SecureLogger and outlives the page; a page
// opened later shows it running.

#include "app/pages/tools/debug_access_dialog.h"
#include "app/presenters/tools/debug_grant_scope.h"
#include "app/telemetry/debug_log_view.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

class DebugLogPanel;
class QLabel;

class ToolsPage : public QWidget {
    Q_OBJECT
public:
    // The native core's crash exports of QA builds, in button order.
    enum class CrashTrigger { panic, segfault, divzero };

    struct Dependencies {
        DebugLogView::Dependencies log; // nullptr members: the process's logger, journal, enabler
        DebugGrantScope::Sources scope; // empty: DebugGrantScope::Sources::production()
        DebugAccessDialog::Verify verify; // empty: "airport.2fa_verify" through the query client
        // Whether the loaded core exports all three crash triggers, and the call of one (it
        // ends the process; it throws when the export is missing). Empty: the core's bindings.
        std::function<bool()> crashTriggersAvailable;
        std::function<void(CrashTrigger)> crash;
    };

    explicit ToolsPage(Dependencies deps = {}, QWidget* parent = nullptr);

    void onTitleTap();
    void onSubtitleTap();
    void disableDebugSession();
    bool debugActive() const { return m_debugActive; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void startDebugSession();
    QCoro::Task<void> enableSession(DebugAccessResult result);
    void resetDebugTaps();
    void updateDebugState();
    bool chinese() const;
    QString zhOrEn(const char* zh, const char* en) const;
    SecureLogger& logger() const;
    QWidget* buildCrashTests(QWidget* parent);
    void confirmCrash(CrashTrigger trigger, const QString& name);

    Dependencies m_deps;
    bool m_debugActive = false;
    int m_titleTaps = 0;
    int m_subtitleTaps = 0;
    QLabel* m_title = nullptr;
    QLabel* m_pill = nullptr;
    QWidget* m_debugCard = nullptr;
    QWidget* m_crashTests = nullptr;
    DebugLogPanel* m_panel = nullptr;
};
