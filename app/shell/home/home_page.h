#pragma once

// The first tab of the root shell, where the user connects: the connection's state in large
// type, the connect button, the selected node, the route mode, the live metrics and the
// plan warnings. It holds no connection logic: the root shell rebuilds it with its inputs
// (setInputs) and every action calls back into the shell. It keeps only view state: the
// node search text with its pending report, the picker list's scroll position and whether
// the node picker is open.
//
// Threads: main thread. pickerRevisionChanged() fires from the frame after an input change
// while the picker is open; nodeListRevisionChanged() synchronously from setNodeListRevision.

#include "app/presenters/home_inputs.h"
#include "app/runtime/clock.h"
#include "app/shell/home/home_latency.h"
#include "app/shell/home/home_layout.h"

#include <QPointer>
#include <QWidget>

class BrandingSource;
class ConnectButton;
class CoredTrafficRate;
class EntryNetworkPanel;
class EntryPool;
class HomeConnectionMetrics;
class NodePicker;
class QVBoxLayout;

class HomePage : public QWidget {
    Q_OBJECT
public:
    struct Neighbours {
        BrandingSource* branding = nullptr; // default: BrandingSource::instance()
        CoredTrafficRate* trafficRate = nullptr; // default: CoredTrafficRate::instance()
        LatencyFactorSource latencyFactor; // default: serviceLatencyFactor
        EntryPool* entryPool = nullptr; // default: EntryPool::instance()
        bool desktop = true;
    };

    // What the status dot and titles show, in the canvas's order of precedence.
    enum class Status { disconnecting, connecting, connected, failed, idle };

    static constexpr Duration kSearchDebounce { 300 };

    HomePage(HomePageInputs inputs, Neighbours neighbours, QWidget* parent = nullptr);
    ~HomePage() override;

    // A rebuild by the root shell with new inputs.
    void setInputs(HomePageInputs inputs);
    void setTraffic(const LiveTrafficSample& sample);
    void setNodeListRevision(int revision);

    const HomePageInputs& inputs() const { return m_inputs; }
    const LiveTrafficSample& traffic() const { return m_traffic; }
    int nodeListRevision() const { return m_nodeListRevision; }
    const Neighbours& neighbours() const { return m_n; }
    HomeLayout layoutFlags() const { return m_layout; }
    bool brandingCompact() const;
    QString displayName() const;

    static Status canvasStatus(const HomeConnectionState& connection);
    static QString canvasStatusTitle(const HomeConnectionState& connection);
    // The desktop header tests connected before connecting.
    static QString headerStatusTitle(const HomeConnectionState& connection);
    // The trimmed status message, or nothing when it is hidden.
    static QString shownStatusMessage(const HomeConnectionState& connection);

    // Node picker and its state.
    void openNodePicker();
    bool isPickerOpen() const { return m_pickerOpen; }
    NodePicker* picker() const;
    int pickerRevision() const { return m_pickerRevision; }
    bool isPickerRefreshScheduled() const { return m_pickerRefreshScheduled; }
    QString searchText() const { return m_searchText; }
    // The search field changed: the report to the shell waits for 300 ms of quiet.
    void editSearchText(const QString& text);
    bool isSearchReportPending() const { return m_searchReport.isActive(); }
    int listScrollPosition() const { return m_listScroll; }
    void setListScrollPosition(int position) { m_listScroll = position; }

    ConnectButton* connectButton() const { return m_connectButton; }
    HomeConnectionMetrics* metrics() const { return m_metrics; }
    EntryNetworkPanel* entryNetworkPanel() const { return m_entryNetwork; }

signals:
    void pickerRevisionChanged(int revision);
    void nodeListRevisionChanged(int revision);
    // The search text took the shell's query; an open picker's field follows.
    void searchTextReset(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    QWidget* buildHeader();
    QWidget* buildCanvas();
    QWidget* buildLeftPart();
    QWidget* buildRightPart();

    HomePageInputs m_inputs;
    Neighbours m_n;
    HomeLayout m_layout;
    LiveTrafficSample m_traffic;
    int m_nodeListRevision = 0;
    Status m_lastDotStatus = Status::idle;
    bool m_cleanupShown = false;

    QString m_searchText;
    TimerHandle m_searchReport;
    int m_listScroll = 0;
    int m_pickerRevision = 0;
    bool m_pickerOpen = false;
    bool m_pickerRefreshScheduled = false;
    TimerHandle m_pickerRefresh;
    QPointer<NodePicker> m_picker;

    QVBoxLayout* m_root;
    QWidget* m_content = nullptr;
    ConnectButton* m_connectButton = nullptr;
    HomeConnectionMetrics* m_metrics = nullptr;
    EntryNetworkPanel* m_entryNetwork = nullptr;
};
