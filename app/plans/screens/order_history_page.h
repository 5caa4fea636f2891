#pragma once

// The order history sub-page: the user's orders in the order the service sends them, each a
// card with its status, plan and period, creation time and amount; an order awaiting payment
// offers pay and (when the service can cancel) cancel. Its flows run in OrderHistory.
//
// Keys: "order_history_page", "order_history_loading", "order_history_error",
// "order_history_error_text", "order_history_retry", "order_history_empty", "order_history_list",
// "order_history_refresh", "order_card_N", "order_status_N", "order_amount_N", "order_title_N",
// "order_pay_N", "order_cancel_N" (N from 1); the chooser's "payment_methods_dialog" (or
// "payment_methods_sheet"), "payment_methods_close", "payment_method_balance" (when the balance
// covers the order), "payment_method_N"; the confirmation's "payment_confirm_dialog",
// "payment_confirm_message", "payment_confirm_url", "payment_confirm_copy" (when the page did not
// open), "payment_confirm_paid".
//
// Threads: main thread.

#include "app/plans/order_history.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

class OrderHistoryPage : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::function<void()> onPaymentConfirmed;
        PlanOrderApi* api = nullptr; // nullptr: the process's
        // The desktop's URL handler, true when it took the URL; empty: UrlOpener::system().
        std::function<Future<bool>(const QUrl&)> openUrl;
    };

    explicit OrderHistoryPage(Inputs inputs, QWidget* parent = nullptr);
    OrderHistory& history() const { return *m_history; }

private:
    void refresh();
    void rebuildRows();
    QWidget* buildRow(const Json& order, int index, QWidget* parent);
    void showPaymentMethodChooser(QString orderId, QString amountText, QList<PaymentMethod> methods, std::optional<double> balance,
        std::function<void(OrderHistory::ChosenMethod)> onChoice);
    Future<bool> showPaymentConfirmDialog(const QUrl& url, bool launched);

    Inputs m_in;
    OrderHistory* m_history = nullptr;
    QVBoxLayout* m_root = nullptr;
    QWidget* m_loading = nullptr;
    QWidget* m_error = nullptr;
    QWidget* m_errorText = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_rows = nullptr;
};
