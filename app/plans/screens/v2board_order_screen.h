#pragma once

// The checkout: the plan's header, its billing periods, the coupon (when the service checks
// coupons), the balance against the price, and a bottom bar with the amount and the submit
// button. When it opens it first resolves an earlier unresolved submission of the same plan;
// only then is the submit button enabled. While an order exists or may exist the button leads
// to the order history instead. The submission and payment run in its CheckoutSession.
//
// Keys: "checkout_screen", "checkout_plan_name", "checkout_period_<key>", "checkout_coupon_field",
// "checkout_status", "checkout_copy_link", "checkout_balance_value", "checkout_balance_notice", "checkout_amount_label",
// "checkout_amount_value", "checkout_submit" (its text "checkout_submit_label"), "checkout_busy_overlay"; the payment dialog's
// "checkout_payment_dialog", "checkout_payment_balance", "checkout_payment_amount",
// "checkout_payment_due", "checkout_payment_method_N", "checkout_payment_cancel",
// "checkout_payment_methods_retry"; "checkout_awaiting_dialog", "checkout_awaiting_paid",
// "checkout_awaiting_later"; "checkout_success_dialog", "checkout_success_close".
//
// Threads: main thread.

#include "app/plans/checkout_session.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class AppTextField;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QScrollArea;
class DialogActionButton;

class V2BoardOrderScreen : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        CheckoutSession::Inputs checkout;
        std::function<void()> onDone;
        std::function<void()> onOpenOrders;
        PlanOrderApi* api = nullptr; // nullptr: the process's
        PlanOrderFence* fences = nullptr; // nullptr: the process's
        // The desktop's URL handler, true when it took the URL; empty: UrlOpener::system().
        std::function<Future<bool>(const QUrl&)> openUrl;
    };

    explicit V2BoardOrderScreen(Inputs inputs, QWidget* parent = nullptr);
    ~V2BoardOrderScreen() override;

    CheckoutSession& session() const { return *m_session; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void buildPeriods();
    Future<std::optional<Json>> showPaymentMethodDialog(const QString& orderId, double amountDue);
    Future<bool> showAwaitingPaymentDialog();
    Future<void> showPurchaseSuccessDialog();

    Inputs m_in;
    CheckoutSession* m_session = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_periodSection = nullptr;
    QList<QWidget*> m_periodChoices;
    AppTextField* m_coupon = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_copyLink = nullptr;
    QLabel* m_balanceValue = nullptr;
    QLabel* m_balanceNotice = nullptr;
    QWidget* m_noticeBox = nullptr;
    QLabel* m_amountLabel = nullptr;
    QLabel* m_amountValue = nullptr;
    DialogActionButton* m_submit = nullptr;
    QWidget* m_overlay = nullptr;
    QLabel* m_overlayText = nullptr;
};
