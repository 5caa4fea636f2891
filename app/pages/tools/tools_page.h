#pragma once

// The root shell's tools sub-page: the header, whose hidden gesture (five taps on the title,
// then three on the subtitle) opens the two-factor check for an encrypted debug-log session;
// while a session runs the "Debug On" pill and the debug card; the place of the entry
// network panel; the seven tool cards (network diagnosis, Wi-Fi security check, speed test,
// DNS lookup, DNS cache flush, ping, TCP ping); and while a session runs the client logs
// panel and, for a core with the three crash exports, the crash capture tests.
//
// Every card runs the same way: a card that is busy ignores its button; the inputs are read
// and checked (a bad one only sets the card's text); the card turns busy, the work runs, and
// busy ends in every case. The cards are independent; several may run at once. Results that
// arrive after the page is gone are dropped, and the loops of ping, TCP ping and the speed
// test stop at their next step.
//
// Keys (objectName): "tools_page", "tools_title", "tools_subtitle", "tools_debug_pill",
// "tools_debug_card", "tools_debug_disable", "tools_entry_network_slot", the cards' own keys
// (ToolCard) with the ids diagnosis, wifi, speed, dns_lookup, dns_flush, ping, tcping; the
// fields "tools_dns_domain", "tools_ping_target", "tools_tcping_host", "tools_tcping_port";
// the speed mode chips "tools_speed_mode_quick", "_standard", "_accurate"; the panel's own
// keys ("debug_log_panel", ...), "tools_crash_tests" with "tools_crash_panic",
// "tools_crash_segfault", "tools_crash_divzero".
//
// Threads: main thread. The session belongs to SecureLogger and outlives the page; a page
// opened later shows it running.

#include "app/pages/tools/debug_access_dialog.h"
#include "app/presenters/tools/debug_grant_scope.h"
#include "app/presenters/tools/speed_test.h"
#include "app/presenters/tools/tools_neighbours.h"
#include "app/telemetry/debug_log_view.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>

class AppLocalizations;
class DebugLogPanel;
class NetworkChecks;
class PingTool;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class RoundedBox;
class ToolCard;

class ToolsPage : public QWidget {
    Q_OBJECT
public:
    // The native core's crash exports of QA builds, in button order.
    enum class CrashTrigger { panic, segfault, divzero };
    // The tool cards, in page order.
    enum class Tool { diagnosis, wifi, speed, dnsLookup, dnsFlush, ping, tcping };

    struct Dependencies {
        DebugLogView::Dependencies log; // nullptr members: the process's logger, journal, enabler
        DebugGrantScope::Sources scope; // empty: DebugGrantScope::Sources::production()
        DebugAccessDialog::Verify verify; // empty: "airport.2fa_verify" through the query client
        // Whether the loaded core exports all three crash triggers, and the call of one (it
        // ends the process; it throws when the export is missing). Empty: the core's bindings.
        std::function<bool()> crashTriggersAvailable;
        std::function<void(CrashTrigger)> crash;
        // What the network tools use; empty members: the process's (ToolsNeighbours).
        ToolsNeighbours network;
    };

    explicit ToolsPage(Dependencies deps = {}, QWidget* parent = nullptr);

    void onTitleTap();
    void onSubtitleTap();
    void disableDebugSession();
    bool debugActive() const { return m_debugActive; }

    // The card actions.
    void runNetworkDiagnosis();
    void runWifiSecurityCheck();
    void runSpeedTest();
    void runDnsLookup();
    void runDnsFlush();
    void runPing();
    void runTcping();

    ToolCard* card(Tool tool) const { return m_cards[static_cast<int>(tool)]; }
    SpeedTest::Mode speedTestMode() const { return m_speedMode; }
    void setSpeedTestMode(SpeedTest::Mode mode);
    // Puts the untrimmed text on the clipboard and confirms it, unless it is blank.
    void copyToClipboard(const QString& text);
    // Where the entry network panel goes.
    QVBoxLayout* entryNetworkSlot() const { return m_entryNetworkSlot; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void startDebugSession();
    QCoro::Task<void> enableSession(DebugAccessResult result);
    void resetDebugTaps();
    void updateDebugState();
    bool chinese() const;
    // The Chinese or English table, as chinese() says.
    const AppLocalizations& texts() const;
    SecureLogger& logger() const;
    QWidget* buildCrashTests(QWidget* parent);
    void confirmCrash(CrashTrigger trigger, const QString& name);

    void buildToolCards(QWidget* content, QVBoxLayout* column);
    QWidget* buildSpeedModeRow(QWidget* parent);
    void updateSpeedChips();
    QString speedModeLabel(SpeedTest::Mode mode) const;
    // Sets busy, or answers false when the card is busy already.
    bool begin(Tool tool);
    // Shows the text and ends busy, unless the page has gone.
    static void finish(QPointer<ToolsPage> self, Tool tool, const std::optional<QString>& text);
    QString speedTestFailureText(const QList<std::pair<QString, std::exception_ptr>>& failures) const;
    NetworkChecks networkChecks() const;
    PingTool pingTool() const;

    QCoro::Task<void> diagnosisTask();
    QCoro::Task<void> wifiTask();
    QCoro::Task<void> speedTask(SpeedTest::Mode mode);
    QCoro::Task<void> dnsLookupTask(QString domain);
    QCoro::Task<void> dnsFlushTask();
    QCoro::Task<void> pingTask(QString target);
    QCoro::Task<void> tcpingTask(QString host, int port);

    Dependencies m_deps;
    ToolsNeighbours m_net;
    ToolsSettings m_settings;
    bool m_debugActive = false;
    int m_titleTaps = 0;
    int m_subtitleTaps = 0;
    QLabel* m_title = nullptr;
    RoundedBox* m_iconTile = nullptr;
    QLabel* m_pill = nullptr;
    QWidget* m_debugCard = nullptr;
    QVBoxLayout* m_entryNetworkSlot = nullptr;
    QWidget* m_crashTests = nullptr;
    DebugLogPanel* m_panel = nullptr;
    std::array<ToolCard*, 7> m_cards {};
    QLineEdit* m_domain = nullptr;
    QLineEdit* m_pingTarget = nullptr;
    QLineEdit* m_tcpingHost = nullptr;
    QLineEdit* m_tcpingPort = nullptr;
    SpeedTest::Mode m_speedMode = SpeedTest::Mode::standard;
    std::array<RoundedBox*, 3> m_speedChips {};
};
