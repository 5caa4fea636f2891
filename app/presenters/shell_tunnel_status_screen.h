#pragma once

// The start-up adoption and the tunnel notices acting on the shell's connection presentation
// and node list: the screen state TunnelAdoption works on.
//
// Threads: main thread.

#include "app/connection/tunnel_status_screen.h"

#include <functional>

class ShellConnectionPresenter;
class ShellNodeList;

class ShellTunnelStatusScreen final : public TunnelStatusScreen {
public:
    // texts: the localized texts of the current language.
    ShellTunnelStatusScreen(ShellConnectionPresenter& presenter, ShellNodeList& nodes, std::function<Texts()> texts);

    bool mounted() const override;
    Status status() const override;
    bool toggling() const override;
    void setToggling(bool toggling) override;
    bool actionPending() const override;
    bool coreReconnecting() const override { return m_coreReconnecting; }
    void setCoreReconnecting(bool reconnecting) override { m_coreReconnecting = reconnecting; }
    std::optional<ServerNode> selectedNode() const override;
    QString routeModeName() const override;
    void show(Status status, const QString& text) override;
    void setStatusText(const QString& text) override;
    void updateTransitionPresentation(bool cleanupPending) override;
    void markConnectedSince() override;
    void zeroByteCounters() override;
    void zeroRates() override;
    void startStatsTicker() override;
    void stopStatsTicker() override;
    void recordConnectionHistory() override;
    std::optional<Duration> sinceLastStatusChange() const override;
    void noteStatusChange() override;
    Texts texts() const override;
    QString failureText(const QString& raw) const override;

private:
    ShellConnectionPresenter& m_presenter;
    ShellNodeList& m_nodes;
    std::function<Texts()> m_texts;
    bool m_coreReconnecting = false;
};
