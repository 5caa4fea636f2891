#pragma once

// The Tools page's "Client Logs" card: whether debug logging is locked, where the log goes and
// when it ends, and while a session runs the decrypted view text, refreshed every 5 s. Follows
// SecureLogger: a session that starts or ends elsewhere shows here at once.
//
// Keys (objectName): "debug_log_panel", "debug_log_title", "debug_log_copy", "debug_log_refresh",
// "debug_log_file" (the session's file, or that there is none), "debug_log_clear",
// "debug_log_text", "debug_log_stop".
//
// Threads: main thread. Refreshes run one at a time; a refresh that returns after the panel
// is gone touches nothing.

#include "app/runtime/clock.h"
#include "app/telemetry/debug_log_view.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

class AppLocalizations;
class ProgressRing;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class DebugLogPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kRefreshEvery = std::chrono::seconds(5);

    explicit DebugLogPanel(DebugLogView::Dependencies deps = {}, QWidget* parent = nullptr);
    ~DebugLogPanel() override;

    QString shownText() const { return m_shownText; }
    bool isRefreshScheduled() const { return m_refreshTimer.isActive(); }
    bool isRefreshing() const { return m_view.busy(); }

    // Runs a refresh now and every 5 s while a session is active.
    void startTailRefresh();
    void refreshNow();
    // Ends the session (the panel's stop button).
    void stop();
    // Empties the session's log file and says so; the next refresh shows what was written since.
    void clearLog();

private:
    QCoro::Task<void> runRefresh();
    void onEnabledChanged(bool enabled);
    void onViewTextChanged(const QString& text);
    void showText(const QString& text);
    void updateControls();
    SecureLogger& logger() const;
    bool chinese() const;
    const AppLocalizations& texts() const;

    DebugLogView::Dependencies m_deps;
    DebugLogView m_view;
    bool m_active = false;
    QString m_shownText;
    TimerHandle m_refreshTimer;
    QLabel* m_title = nullptr;
    QLabel* m_file = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_refresh = nullptr;
    ProgressRing* m_refreshRing = nullptr;
    QString m_refreshLabel;
    QPushButton* m_clear = nullptr;
    QPushButton* m_stop = nullptr;
};
