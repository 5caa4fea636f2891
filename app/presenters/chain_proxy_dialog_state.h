#pragma once

// What the chain proxy dialog shows and does, without widgets: its view state (busy while
// the first load or a refresh runs, importing, one error line), the rows (one per node of
// each personal subscription's last fetch, in list order) and the actions behind its
// controls. All data lives in UserSubscriptionService; the rows are derived from it again
// after every action.
//
// Once the dialog is closed (close()) no step of an action still running touches the state:
// it only finishes its work in the service.
//
// Threads: main thread. stateChanged() and modelReset() are emitted synchronously from the
// actions and from their continuations; closeRequested() once, from select or disable.

#include "app/core/outbound_chain_capability.h"
#include "app/egress/own_sources/user_subscription.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QAbstractListModel>

#include <exception>
#include <functional>
#include <optional>

class UserSubscriptionService;

struct ChainProxyRow {
    UserSubscription subscription;
    ServerNode node;
    bool chainSafe = false;
    bool selected = false;
    // The subscription's name and the protocol, or why the node cannot be an exit.
    QString secondLine;
};

class ChainProxyDialogState : public QAbstractListModel {
    Q_OBJECT
public:
    // The dialog's texts in its language (Chinese or English).
    struct Texts {
        QString unsupportedCore;
        QString loadFailed;
        QString noNodesReturned;
        QString refreshFailed;
        QString invalidImport;
        QString importFailed;
        QString selectFailed;
        QString disableFailed;
        QString udpNodeReason;
        QString unadvertisedReason;
    };
    // The message followed by the error's trace line, for the scenario ("chain-proxy-load").
    using WithTraceId = std::function<QString(const std::exception_ptr& error, const QString& scenario, const QString& message)>;

    enum Role { nameRole = Qt::DisplayRole, secondLineRole = Qt::UserRole + 1, chainSafeRole, selectedRole };

    ChainProxyDialogState(UserSubscriptionService& service, OutboundChainCapability capability, Texts texts, WithTraceId withTraceId,
        Clock* clock = nullptr, QObject* parent = nullptr);

    bool busy() const { return m_busy; }
    bool importing() const { return m_importing; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    // The stored chain state could not be read.
    bool unverified() const;
    // "Disable chain proxy" is offered.
    bool disableOffered() const;
    const QList<ChainProxyRow>& rows() const { return m_rows; }

    // The actions; each runs to its end and never fails.
    Future<void> start();
    Future<void> refresh();
    Future<void> importText(const QString& text);
    Future<void> select(int row);
    Future<void> disable();
    void cancel();
    // The dialog went away (closed or dismissed): later steps leave the state alone.
    void close() { m_shown = false; }
    bool shown() const { return m_shown; }

    // Importable: a share link, or a URL that parses with the scheme http or https.
    static bool isImportable(const QString& trimmed);
    // The name a new entry gets for the trimmed text.
    static QString displayNameFor(const QString& trimmed);
    // Hysteria2, TUIC, WireGuard or a UDP-like network: the first of the two reasons a row
    // gives for a node that cannot be an exit.
    static bool isUdpOrQuicNode(const ServerNode& node);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void stateChanged();
    // An import brought nodes: the field is cleared.
    void importSucceeded();
    // The dialog ends: true after a choice or after disabling, false on cancel.
    void closeRequested(bool changed);

private:
    QCoro::Task<void> startTask();
    QCoro::Task<void> refreshTask();
    QCoro::Task<void> importTask(QString text);
    // Runs a choice of the dialog: success closes it, a failure shows the service's own message
    // (or the fallback text) with a trace id.
    QCoro::Task<void> finishingTask(std::function<Future<void>()> action, QString traceTag, QString Texts::*fallback);
    void rebuildRows();
    void setError(std::optional<QString> text);
    void finish(bool changed);

    UserSubscriptionService& m_service;
    OutboundChainCapability m_capability;
    Texts m_texts;
    WithTraceId m_withTraceId;
    Clock* m_clock;
    bool m_shown = true;
    bool m_busy = true;
    bool m_importing = false;
    bool m_finished = false;
    std::optional<QString> m_errorText;
    QList<ChainProxyRow> m_rows;
};
