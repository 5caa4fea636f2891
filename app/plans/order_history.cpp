#include "app/plans/order_history.h"

#include "app/api/order_status.h"
#include "app/log/log_redaction.h"
#include "app/plans/order_values.h"
#include "app/plans/payment_url.h"
#include "app/plans/plan_formats.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/plan_order_errors.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"

int OrderListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_orders.size());
}

QVariant OrderListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != OrderRole)
        return {};
    return compactJsonText(m_orders.at(size_t(index.row())));
}

void OrderListModel::setOrders(const Json& orders)
{
    beginResetModel();
    m_orders = orders.is_array() ? orders : Json::array();
    endResetModel();
}

OrderHistory::OrderHistory(PlanOrderApi& api, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_api(api)
    , m_hooks(std::move(hooks))
{
}

OrderHistory::~OrderHistory()
{
    *m_alive = false;
    if (m_hooks.setPaymentFlowActive)
        m_hooks.setPaymentFlowActive(false);
}

bool OrderHistory::cancelOffered() const
{
    return m_api.cachedFlag(QStringLiteral("order_cancel"));
}

void OrderHistory::toast(Toast kind, Message message, const QString& argument) const
{
    if (m_hooks.toast)
        m_hooks.toast(kind, message, argument);
}

void OrderHistory::setBusy(const QString& orderId, bool busy)
{
    if (busy)
        m_busy.insert(orderId);
    else
        m_busy.remove(orderId);
    emit changed();
}

Future<void> OrderHistory::loadOrders()
{
    return toFuture(load());
}

QCoro::Task<void> OrderHistory::load()
{
    const auto alive = m_alive;
    const qint64 generation = ++m_loadGeneration;
    m_loading = true;
    m_errorText.reset();
    emit changed();
    try {
        QCoro::Task<Json> request = m_api.orderList();
        const Json orders = co_await std::move(request);
        if (!*alive || m_loadGeneration != generation)
            co_return;
        m_model.setOrders(orders);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive || m_loadGeneration != generation)
            co_return;
        if (m_hooks.appLog)
            m_hooks.appLog(QStringLiteral("[OrderHistoryPage] Load error: ") + redactedErrorText(error));
        m_errorText = m_hooks.loadErrorText ? m_hooks.loadErrorText(error) : QString();
    }
    if (!*alive || m_loadGeneration != generation)
        co_return;
    m_loading = false;
    emit changed();
}

void OrderHistory::payPendingOrder(const Json& order)
{
    const QString orderId = toQString(jsonString(jsonEntry(order, "trade_no")).value_or(std::string()));
    const QString amount = PlanFormats::formatOrderAmount(order.value("total_amount", Json()));
    if (orderId.isEmpty() || amount == QLatin1String("--")) {
        toast(Toast::error, Message::serviceFailure);
        return;
    }
    if (m_busy.contains(orderId))
        return;
    spawn(payFlow(orderId, amount, lenientAmount(order.value("total_amount", Json()))), QStringLiteral("order history payment"));
}

QCoro::Task<void> OrderHistory::payFlow(QString orderId, QString amountText, std::optional<double> totalCents)
{
    const auto alive = m_alive;
    setBusy(orderId, true);
    std::function<void()> closeProgress = m_hooks.showProgress ? m_hooks.showProgress(QString()) : std::function<void()>();
    // The balance as it is now: it may have been topped up since the order was placed.
    const Future<std::optional<qint64>> balanceRead = toFuture(m_api.balanceCents());
    try {
        QCoro::Task<Json> request = m_api.paymentMethods();
        const Json entries = co_await std::move(request);
        const QList<PaymentMethod> methods = PaymentMethod::listFrom(entries);
        std::optional<qint64> balanceCents;
        try {
            balanceCents = co_await balanceRead;
        } catch (...) {
        }
        if (!*alive)
            co_return;
        if (closeProgress)
            closeProgress();
        std::optional<double> coveringBalance;
        if (balanceCents && totalCents && double(*balanceCents) >= *totalCents)
            coveringBalance = double(*balanceCents) / 100.0;
        if (methods.isEmpty() && !coveringBalance) {
            toast(Toast::warning, Message::noPaymentMethods);
        } else if (m_hooks.showMethodChooser) {
            QPointer<OrderHistory> self(this);
            m_hooks.showMethodChooser(orderId, amountText, methods, coveringBalance, [self, orderId](ChosenMethod method) {
                if (self)
                    spawn(self->payPendingOrderWith(orderId, method), QStringLiteral("order history payment"));
            });
        }
    } catch (...) {
        if (!*alive)
            co_return;
        if (closeProgress)
            closeProgress();
        toast(Toast::error, Message::paymentMethodsLoadFailed);
    }
    setBusy(orderId, false);
}

QCoro::Task<void> OrderHistory::payPendingOrderWith(QString orderId, ChosenMethod method)
{
    if (m_busy.contains(orderId))
        co_return;
    const auto alive = m_alive;
    setBusy(orderId, true);
    std::function<void()> closeProgress = m_hooks.showProgress ? m_hooks.showProgress(method.shownName) : std::function<void()>();
    try {
        QCoro::Task<QString> request = m_api.payPlanOrder(orderId, method.id);
        const QString url = co_await std::move(request);
        if (!*alive)
            co_return;
        if (closeProgress)
            closeProgress();
        closeProgress = {};
        const std::optional<QUrl> safe = safePaymentUrl(url);
        if (!safe) {
            if (!url.isEmpty())
                throw PlanOrderFormatError(QStringLiteral("invalid payment redirect URL"));
            co_await verifyHistoryPayment(orderId);
        } else {
            QCoro::Task<bool> launch = launchHistoryPayment(*safe);
            const bool launched = co_await std::move(launch);
            if (!*alive)
                co_return;
            if (m_hooks.confirmPayment) {
                const Future<bool> answer = m_hooks.confirmPayment(*safe, orderId, launched);
                const bool paid = co_await answer;
                if (!*alive)
                    co_return;
                if (paid)
                    co_await verifyHistoryPayment(orderId);
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        if (closeProgress)
            closeProgress();
        toast(Toast::error, Message::paymentFailed, serviceErrorMessage(error));
    }
    if (*alive)
        setBusy(orderId, false);
}

QCoro::Task<bool> OrderHistory::launchHistoryPayment(QUrl url)
{
    if (m_hooks.setPaymentFlowActive)
        m_hooks.setPaymentFlowActive(true);
    if (!m_hooks.openUrl)
        co_return false;
    Future<bool> opened = Future<bool>::ready(false);
    try {
        opened = m_hooks.openUrl(url);
    } catch (...) {
        co_return false;
    }
    co_return co_await opened;
}

QCoro::Task<void> OrderHistory::verifyHistoryPayment(QString orderId)
{
    const auto alive = m_alive;
    bool paid = false;
    try {
        QCoro::Task<Json> request = m_api.orderDetail(orderId);
        const Json order = co_await std::move(request);
        paid = isPaidOrderStatus(orderStatusOf(order));
    } catch (...) {
        if (*alive && m_hooks.appLog)
            m_hooks.appLog(
                QStringLiteral("[OrderHistoryPage] Payment verification failed: ") + redactedErrorText(std::current_exception()));
    }
    if (!*alive)
        co_return;
    if (paid) {
        toast(Toast::success, Message::paymentSuccessful);
        if (m_hooks.onPaymentConfirmed)
            m_hooks.onPaymentConfirmed();
    } else {
        toast(Toast::warning, Message::outcomeUncertain);
    }
    if (!*alive)
        co_return;
    co_await load();
}

void OrderHistory::cancelPendingOrder(const QString& orderId)
{
    spawn(cancelFlow(orderId), QStringLiteral("order history cancel"));
}

QCoro::Task<void> OrderHistory::cancelFlow(QString orderId)
{
    const auto alive = m_alive;
    if (!m_hooks.confirmCancel)
        co_return;
    const Future<std::optional<bool>> answer = m_hooks.confirmCancel();
    const std::optional<bool> confirmed = co_await answer;
    if (!*alive || confirmed != true || m_busy.contains(orderId))
        co_return;
    setBusy(orderId, true);
    try {
        QCoro::Task<void> request = m_api.cancelOrder(orderId);
        co_await std::move(request);
        if (!*alive)
            co_return;
        toast(Toast::success, Message::orderCancelled);
        spawn(load(), QStringLiteral("order history reload"));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        toast(Toast::error, Message::cancelFailed, m_hooks.cancelErrorText ? m_hooks.cancelErrorText(error) : QString());
    }
    setBusy(orderId, false);
}
