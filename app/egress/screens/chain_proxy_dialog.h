#pragma once

// The chain proxy dialog: explains the two-hop path, imports a personal subscription URL or
// share link, lists every node of the personal subscriptions (only chain-safe ones can be
// chosen), chooses the exit, refreshes the nodes and turns chain proxy off. Its texts are the
// Chinese or the English ones, by the locale, laid out left to right. What it does is
// ChainProxyDialogState's; this widget draws the state and hands it the taps.
//
// Keys: "chain_proxy_dialog", "chain_proxy_refresh", "chain_proxy_scroll",
// "chain_proxy_intent_unverified", "chain_proxy_import_controls" (field
// "chain_proxy_import_field", button "chain_proxy_import"), "chain_proxy_error",
// "chain_proxy_busy", "chain_proxy_node_count", "chain_proxy_scroll_hint",
// "chain_proxy_node_list" (rows "chain_proxy_row_<n>" from 0), "chain_proxy_node_scrollbar",
// "chain_proxy_empty_state", "chain_proxy_disable", "chain_proxy_cancel".
//
// Threads: main thread.

#include "app/core/outbound_chain_capability.h"
#include "app/shell/kit/settings_dialog.h"

class AppTextField;
class ChainProxyDialogState;
class ProgressRing;
class QBoxLayout;
class QScrollArea;
class QVBoxLayout;
class TapSurface;
class ThemedLabel;
class UserSubscriptionService;
class IconView;

class ChainProxyDialog : public SettingsDialog {
    Q_OBJECT
public:
    // The content area for the space the dialog has: width minus 96 within 160..560, height
    // minus 176 within 260..560.
    static QSize contentSizeFor(QSize available);
    // The node list's height for a content area height: 0.46 of it within 160..280.
    static int listHeightFor(int contentHeight);
    // At least this wide, the import button stands beside the field.
    static constexpr int kImportRowFrom = 520;

    ChainProxyDialog(
        UserSubscriptionService& service, OutboundChainCapability capability, QSize contentSize, QWidget* page, QWidget* parent = nullptr);

    // Shows the dialog above page and starts its first load; true when it changed something.
    static Future<bool> open(QWidget* page, UserSubscriptionService& service, const OutboundChainCapability& capability);

    ChainProxyDialogState& state() const { return *m_state; }
    bool importBesideField() const { return m_importBeside; }

private:
    void rebuildBody();
    void updateControls();
    QWidget* buildRow(int index);

    ChainProxyDialogState* m_state;
    QSize m_contentSize;
    bool m_importBeside = false;
    TapSurface* m_refresh = nullptr;
    QScrollArea* m_scroll = nullptr;
    ThemedLabel* m_unverified = nullptr;
    AppTextField* m_field = nullptr;
    TapSurface* m_import = nullptr;
    IconView* m_importIcon = nullptr;
    ProgressRing* m_importRing = nullptr;
    ThemedLabel* m_error = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QScrollArea* m_list = nullptr;
    TapSurface* m_disable = nullptr;
};
