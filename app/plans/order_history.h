#pragma once

// The order history's state and flows without the screen: the list load (a later load
// supersedes an earlier one), and paying or cancelling an order that awaits payment, with the
// orders whose action runs kept busy. The rows are a list model the page's view draws. An
// order is paid with one of the service's methods or, when the balance covers it (a top-up
// since the order was placed), from the balance.
//
// The page gives the dialogs, toasts and texts as hooks. Destroying it ends every flow at its
// next step (only the busy mark is still removed). It never touches plan order fences: the
// checkout's next recovery settles those.
//
// Threads: main thread. changed() after every change of the state.

#include "app/plans/payment_method.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QAbstractListModel>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class PlanOrderApi;

// The orders, one row each, in the order the service sent them (the normalized order as
// OrderRole, its position from 1 as the row key's suffix).
class OrderListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { OrderRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setOrders(const Json& orders);
    const Json& order(int row) const { return m_orders.at(size_t(row)); }

private:
    Json m_orders = Json::array();
};

class OrderHistory : public QObject {
    Q_OBJECT
public:
    enum class Toast { success, warning, error };
    // What a toast says; the page holds the texts.
    enum class Message {
        serviceFailure,
        noPaymentMethods,
        paymentMethodsLoadFailed,
        paymentFailed, // argument: the service's message, when there is one
        paymentSuccessful,
        outcomeUncertain,
        orderCancelled,
        cancelFailed, // argument: the message with its trace line
    };
    struct ChosenMethod {
        Json id;
        QString shownName;
    };
    struct Hooks {
        // A modal progress dialog (message empty: a spinner alone); the answer closes it.
        std::function<std::function<void()>(const QString& openingVia)> showProgress;
        // The chooser: the page does not wait for it; a choice comes back here. balance: the
        // account's balance (currency units) when it covers the order, which the chooser then
        // offers first (the method id -1).
        std::function<void(QString orderId, QString amountText, QList<PaymentMethod> methods, std::optional<double> balance,
            std::function<void(ChosenMethod)> onChoice)>
            showMethodChooser;
        // The confirmation dialog: true when the user says the order is paid.
        std::function<Future<bool>(QUrl url, QString orderId, bool launched)> confirmPayment;
        // The cancel question: true to cancel, false to keep, none when dismissed.
        std::function<Future<std::optional<bool>>()> confirmCancel;
        std::function<void(Toast, Message, QString argument)> toast;
        // The desktop's URL handler: true when it took the URL.
        std::function<Future<bool>(const QUrl&)> openUrl;
        std::function<void(bool active)> setPaymentFlowActive;
        std::function<void()> onPaymentConfirmed;
        // The load error's text with its trace line ("order-list").
        std::function<QString(const std::exception_ptr&)> loadErrorText;
        // The cancel failure's text with its trace line ("order-cancel").
        std::function<QString(const std::exception_ptr&)> cancelErrorText;
        std::function<void(const QString&)> appLog;
    };

    OrderHistory(PlanOrderApi& api, Hooks hooks, QObject* parent = nullptr);
    ~OrderHistory() override;

    Future<void> loadOrders();
    void payPendingOrder(const Json& order);
    void cancelPendingOrder(const QString& orderId);

    bool loading() const { return m_loading; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    OrderListModel& model() { return m_model; }
    const OrderListModel& model() const { return m_model; }
    bool isBusy(const QString& orderId) const { return m_busy.contains(orderId); }
    bool cancelOffered() const;

signals:
    void changed();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> payFlow(QString orderId, QString amountText, std::optional<double> totalCents);
    QCoro::Task<void> payPendingOrderWith(QString orderId, ChosenMethod method);
    QCoro::Task<void> verifyHistoryPayment(QString orderId);
    QCoro::Task<void> cancelFlow(QString orderId);
    QCoro::Task<bool> launchHistoryPayment(QUrl url);
    void toast(Toast kind, Message message, const QString& argument = QString()) const;
    void setBusy(const QString& orderId, bool busy);

    PlanOrderApi& m_api;
    Hooks m_hooks;
    OrderListModel m_model;
    bool m_loading = true;
    std::optional<QString> m_errorText;
    qint64 m_loadGeneration = 0;
    QSet<QString> m_busy;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
