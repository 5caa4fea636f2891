#pragma once

// The checkout's state and its flows without the screen: the order recovery when it opens,
// the balance and the payment methods, and the submission from the press of the submit button
// to the end of the payment (coupon check, the durable submission fence, "plan.order" under
// the fence's attempt, payment from the balance or with a method, opening the payment page
// through the desktop's URL handler, verification with "order.detail").
//
// From the moment the fence is armed an order may exist: every later failure leaves the
// checkout outcome-uncertain, and a second submission is never offered from it. A reply that
// says "paid" is believed only once "order.detail" agrees.
//
// The screen draws the state (changed() after every change) and gives the dialogs as hooks.
// Destroying the session (with its screen) ends every flow at its next step; what a flow
// already sent, and the fence, stay.
//
// Threads: main thread.

#include "app/plans/payment_method.h"
#include "app/plans/plan.h"
#include "app/plans/plan_order_fence.h"
#include "app/plans/plan_order_recovery.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class PlanOrderApi;

class CheckoutSession : public QObject {
    Q_OBJECT
public:
    // The roles of the status line; the screen holds their texts.
    enum class Notice {
        none,
        submitting,
        creatingPayment,
        paymentPageOpened, // after a method payment
        balancePaymentOpened,
        openManually, // argument: the payment URL
        paymentCreationFailed,
        paymentConfirmed,
        purchaseFailed, // argument: the service's message
        serviceFailure,
        timeout,
        networkFailure,
        outcomeUncertain, // argument and traceId: the recovery error's message and trace
        existingOrder,
        serviceMessage, // argument: the service's message
    };
    struct Status {
        Notice notice = Notice::none;
        QString argument;
        QString traceId;
        bool isError = false;
        bool operator==(const Status&) const = default;
    };
    struct Inputs {
        Plan plan;
        std::optional<qint64> currentPlanId;
        bool currentPlanActive = false;
        QString airportId; // the built-in tenant when none is configured
        QString accountScope; // uuid, else e-mail, else empty
    };
    struct PresentedError {
        QString message;
        QString traceId;
    };
    struct Hooks {
        // The payment dialog: the chosen method's id, or none when closed without a choice.
        std::function<Future<std::optional<Json>>(QString orderId, double amountDue)> choosePaymentMethod;
        // The awaiting-payment dialog: true when the user says the order is paid.
        std::function<Future<bool>(QString orderId)> awaitPayment;
        std::function<Future<void>()> showPurchaseSuccess;
        // The desktop's URL handler: true when it took the URL.
        std::function<Future<bool>(const QUrl&)> openUrl;
        std::function<void()> onDone;
        // presentUserVisibleError: journals and reports the error, answers message and trace.
        std::function<PresentedError(const std::exception_ptr&, const QString& scenario)> presentError;
        std::function<void(const QString&)> appLog;
        // The debug console print, which start-up silences.
        std::function<void(const QString&)> consolePrint;
        // CoreHost.setPaymentFlowActive.
        std::function<void(const QString& flow, bool active)> setPaymentFlowActive;
        std::function<QByteArray(int)> randomBytes;
        std::function<qint64()> nowMs;
    };
    enum class Action { loading, openOrders, payWithBalance, submit };

    CheckoutSession(Inputs inputs, PlanOrderApi& api, PlanOrderFence& fences, Hooks hooks, QObject* parent = nullptr);
    ~CheckoutSession() override;

    // The balance, the payment methods and the order recovery, started together.
    void start();
    // The submit button: the whole submission, with any payment dialog and payment.
    QCoro::Task<void> submitOrder();
    // The bottom bar's button: the order history while an order exists or may exist, else
    // the submission.
    void pressAction(const std::function<void()>& openOrders);
    // The checkout's single-flight source of payment methods.
    Future<QList<PaymentMethod>> loadPaymentMethods();

    void selectPeriod(const QString& period);
    void setCoupon(const QString& coupon) { m_coupon = coupon; }

    const Inputs& inputs() const { return m_in; }
    QStringList periods() const;
    const QString& selectedPeriod() const { return m_selectedPeriod; }
    // The selected period's price in currency units.
    double selectedPrice() const;
    // What the order this checkout placed costs (the service's amount, a coupon's discount
    // included), once it is known; until then the selected price.
    double amountDue() const { return m_orderAmount.value_or(selectedPrice()); }
    bool submitting() const { return m_submitting; }
    const Status& status() const { return m_status; }
    bool outcomeUncertain() const { return m_outcomeUncertain; }
    bool orderPlaced() const { return m_orderPlaced; }
    bool restored() const { return m_restored; }
    const std::optional<PlanOrderFenceRecord>& armedFence() const { return m_armedFence; }
    std::optional<double> balance() const { return m_balance; }
    bool balanceLoaded() const { return m_balanceLoaded; }
    // The balance is known and covers the amount due.
    bool covered() const;
    Action action() const;
    bool actionEnabled() const;
    const QList<PaymentMethod>& paymentMethods() const { return m_methods; }

    // What is left to pay after the balance; never below zero.
    static double amountToPay(double due, double balance);

signals:
    void changed();

private:
    QCoro::Task<void> loadBalance();
    QCoro::Task<void> runRecovery();
    QCoro::Task<QList<PaymentMethod>> fetchPaymentMethods();
    QCoro::Task<PlanOrderFenceRecord> armSubmissionFence(QString coupon);
    QCoro::Task<void> submitFlow();
    QCoro::Task<void> payOrder(QString orderId, Json methodId);
    QCoro::Task<void> verifyPayment(QString orderId);
    QCoro::Task<void> finishPaid();
    QCoro::Task<bool> launchPaymentUrl(QString url);
    PlanOrderFence::Scope scope() const;
    void setStatus(Notice notice, bool isError, QString argument = QString(), QString traceId = QString());
    void log(const QString& text) const;
    void print(const QString& text) const;
    void applyRecovery(const PlanOrderRecoveryOutcome& outcome);

    Inputs m_in;
    PlanOrderApi& m_api;
    PlanOrderFence& m_fences;
    Hooks m_hooks;
    QString m_selectedPeriod = QStringLiteral("month_price");
    QString m_coupon;
    bool m_submitting = false;
    Status m_status;
    bool m_outcomeUncertain = false;
    bool m_orderPlaced = false;
    bool m_restored = false;
    std::optional<PlanOrderFenceRecord> m_armedFence;
    std::optional<double> m_balance;
    bool m_balanceLoaded = false;
    std::optional<double> m_orderAmount;
    QList<PaymentMethod> m_methods;
    std::optional<Future<QList<PaymentMethod>>> m_methodsLoad;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
