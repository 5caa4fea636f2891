#include "app/plans/checkout_session.h"

#include "app/api/api_exception.h"
#include "app/api/order_status.h"
#include "app/log/log_redaction.h"
#include "app/plans/order_values.h"
#include "app/plans/payment_url.h"
#include "app/plans/plan_formats.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/plan_order_errors.h"
#include "app/plans/purchase_periods.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"

#include <algorithm>

namespace {

const QString kPaymentFlow = QStringLiteral("payment_order");

bool isServiceError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException&) {
        return true;
    } catch (const EncryptedHttpException&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString checkoutSessionErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

// The classification of a failure's text, or the default role when it names no known kind.
CheckoutSession::Notice classifyPurchaseError(const std::exception_ptr& error, CheckoutSession::Notice fallback)
{
    switch (PlanFormats::networkErrorRole(checkoutSessionErrorText(error), PlanFormats::LoadErrorRole::sessionExpired)) {
    case PlanFormats::LoadErrorRole::timeout:
        return CheckoutSession::Notice::timeout;
    case PlanFormats::LoadErrorRole::network:
        return CheckoutSession::Notice::networkFailure;
    case PlanFormats::LoadErrorRole::service:
        return CheckoutSession::Notice::serviceFailure;
    case PlanFormats::LoadErrorRole::sessionExpired:
        break;
    }
    return fallback;
}

QString checkedRecordText(const QString& value, qsizetype minLength, qsizetype maxLength, const QString& name)
{
    const QString trimmed = value.trimmed();
    if (trimmed.size() < minLength || trimmed.size() > maxLength || !hasNoControlCharacters(trimmed))
        throw ArgumentError(name, QStringLiteral("invalid ") + name);
    return trimmed;
}

} // namespace

CheckoutSession::CheckoutSession(Inputs inputs, PlanOrderApi& api, PlanOrderFence& fences, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_in(std::move(inputs))
    , m_api(api)
    , m_fences(fences)
    , m_hooks(std::move(hooks))
{
    const QStringList offered = periods();
    if (!offered.isEmpty())
        m_selectedPeriod = offered.first();
}

CheckoutSession::~CheckoutSession()
{
    *m_alive = false;
    if (m_hooks.setPaymentFlowActive)
        m_hooks.setPaymentFlowActive(kPaymentFlow, false);
}

void CheckoutSession::log(const QString& text) const
{
    if (m_hooks.appLog)
        m_hooks.appLog(QStringLiteral("[V2BoardOrderScreen] ") + text);
}

void CheckoutSession::print(const QString& text) const
{
    if (m_hooks.consolePrint)
        m_hooks.consolePrint(text);
}

void CheckoutSession::setStatus(Notice notice, bool isError, QString argument, QString traceId)
{
    m_status = Status { notice, std::move(argument), std::move(traceId), isError };
}

PlanOrderFence::Scope CheckoutSession::scope() const
{
    return PlanOrderFence::Scope { m_in.airportId, m_in.accountScope, m_in.plan.id };
}

QStringList CheckoutSession::periods() const
{
    return availablePeriods(m_in.plan, m_in.currentPlanId, m_in.currentPlanActive);
}

void CheckoutSession::selectPeriod(const QString& period)
{
    if (m_submitting || period == m_selectedPeriod)
        return;
    m_selectedPeriod = period;
    emit changed();
}

double CheckoutSession::selectedPrice() const
{
    return double(periodPriceCents(m_in.plan, m_selectedPeriod)) / 100.0;
}

bool CheckoutSession::covered() const
{
    return m_balance && amountDue() <= *m_balance;
}

double CheckoutSession::amountToPay(double due, double balance)
{
    return std::max(0.0, due - balance);
}

CheckoutSession::Action CheckoutSession::action() const
{
    if (!m_restored)
        return Action::loading;
    if (m_outcomeUncertain || m_orderPlaced)
        return Action::openOrders;
    return covered() ? Action::payWithBalance : Action::submit;
}

bool CheckoutSession::actionEnabled() const
{
    if (m_submitting || !m_restored)
        return false;
    if (m_outcomeUncertain || m_orderPlaced)
        return true;
    return periods().contains(m_selectedPeriod);
}

void CheckoutSession::pressAction(const std::function<void()>& openOrders)
{
    if (!actionEnabled())
        return;
    if (m_outcomeUncertain || m_orderPlaced) {
        if (openOrders)
            openOrders();
        return;
    }
    spawn(submitOrder(), QStringLiteral("checkout submission"));
}

// --- start ------------------------------------------------------------------------------

void CheckoutSession::start()
{
    spawn(loadBalance(), QStringLiteral("checkout balance"));
    const Future<QList<PaymentMethod>> methods = loadPaymentMethods();
    methods.onReady(this, [this, methods] {
        if (methods.hasError())
            print(QStringLiteral("[V2BoardOrderScreen] Load payment methods error: ") + redactedErrorText(methods.error()));
    });
    spawn(runRecovery(), QStringLiteral("checkout order recovery"));
}

QCoro::Task<void> CheckoutSession::loadBalance()
{
    const auto alive = m_alive;
    std::optional<double> balance;
    try {
        const std::optional<qint64> cents = co_await m_api.balanceCents();
        if (cents)
            balance = double(*cents) / 100.0;
    } catch (...) {
        if (*alive)
            print(QStringLiteral("[V2BoardOrderScreen] Load user balance error: ") + redactedErrorText(std::current_exception()));
    }
    if (!*alive)
        co_return;
    m_balance = balance;
    m_balanceLoaded = true;
    emit changed();
}

QCoro::Task<void> CheckoutSession::runRecovery()
{
    const auto alive = m_alive;
    std::function<void(const QString&)> appLog = m_hooks.appLog;
    const qint64 now = m_hooks.nowMs ? m_hooks.nowMs() : 0;
    const PlanOrderRecoveryOutcome outcome = co_await recoverPlanOrder(m_api, m_fences, scope(), m_in.plan, now, appLog);
    if (!*alive)
        co_return;
    applyRecovery(outcome);
    emit changed();
    if (outcome.paid && m_hooks.onDone)
        m_hooks.onDone();
}

void CheckoutSession::applyRecovery(const PlanOrderRecoveryOutcome& outcome)
{
    m_restored = true;
    m_armedFence = outcome.fence;
    const bool known = !outcome.restoreFailed && (!outcome.fence || !outcome.fence->orderId.isEmpty());
    if (known) {
        if (!outcome.fence && !outcome.paid)
            return;
        m_orderPlaced = true;
        setStatus(outcome.fence ? Notice::existingOrder : Notice::paymentConfirmed, false);
        return;
    }
    m_outcomeUncertain = true;
    if (outcome.error && m_hooks.presentError) {
        const PresentedError shown = m_hooks.presentError(outcome.error, QStringLiteral("plan-order-recovery"));
        if (!shown.message.isEmpty()) {
            setStatus(Notice::outcomeUncertain, true, shown.message, shown.traceId);
            return;
        }
    }
    setStatus(Notice::outcomeUncertain, true);
}

// --- payment methods --------------------------------------------------------------------

Future<QList<PaymentMethod>> CheckoutSession::loadPaymentMethods()
{
    if (!m_methods.isEmpty())
        return Future<QList<PaymentMethod>>::ready(m_methods);
    if (m_methodsLoad)
        return *m_methodsLoad;
    const Future<QList<PaymentMethod>> load = toFuture(fetchPaymentMethods());
    if (!load.isReady()) {
        m_methodsLoad = load;
        load.onReady(this, [this] { m_methodsLoad.reset(); });
    }
    return load;
}

QCoro::Task<QList<PaymentMethod>> CheckoutSession::fetchPaymentMethods()
{
    const auto alive = m_alive;
    const Json entries = co_await m_api.paymentMethods();
    const QList<PaymentMethod> fetched = PaymentMethod::listFrom(entries);
    if (!*alive)
        co_return fetched;
    if (!fetched.isEmpty() || m_methods.isEmpty())
        m_methods = fetched;
    co_return fetched.isEmpty() && !m_methods.isEmpty() ? m_methods : fetched;
}

// --- submission -------------------------------------------------------------------------

QCoro::Task<void> CheckoutSession::submitOrder()
{
    if (m_submitting || !m_restored || m_outcomeUncertain || m_orderPlaced || !periods().contains(m_selectedPeriod))
        co_return;
    const auto alive = m_alive;
    co_await submitFlow();
    if (*alive && m_submitting) {
        m_submitting = false;
        emit changed();
    }
}

QCoro::Task<PlanOrderFenceRecord> CheckoutSession::armSubmissionFence(QString coupon)
{
    PlanOrderFenceRecord record;
    const QByteArray random = m_hooks.randomBytes(24);
    record.attemptId = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    record.period = checkedRecordText(m_selectedPeriod, 1, 64, QStringLiteral("period"));
    record.createdAtUnixMs = m_hooks.nowMs();
    record.couponCode = checkedRecordText(coupon, 0, 512, QStringLiteral("coupon code"));
    const QString key = PlanOrderFence::scopeKey(scope());
    PlanOrderFence& fences = m_fences;
    PlanOrderApi& api = m_api;
    const PlanOrderFence::Scope fenceScope = scope();
    std::optional<PlanOrderFenceRecord> blocking;
    try {
        co_return co_await fences.arm(key, record);
    } catch (const PlanOrderFenceConflict& conflict) {
        if (api.cachedFlag(QStringLiteral("order_cancel")) || conflict.existing().orderId.isEmpty())
            throw;
        blocking = conflict.existing();
    }
    // The earlier fence gives way only once its order is known to be final; an open order, or
    // one whose status cannot be read, keeps blocking the plan.
    std::optional<int> status;
    try {
        const Json order = co_await api.orderRecord(blocking->orderId);
        status = knownOrderStatus(jsonEntry(order, "status"));
    } catch (...) {
        throw PlanOrderFenceConflict(*blocking);
    }
    if (!status || !isFinalOrderStatus(*status))
        throw PlanOrderFenceConflict(*blocking);
    try {
        co_await fences.clear(fenceScope, blocking->attemptId);
    } catch (const PlanOrderFenceMismatch&) {
    }
    co_return co_await fences.arm(key, record);
}

QCoro::Task<void> CheckoutSession::submitFlow()
{
    const auto alive = m_alive;
    PlanOrderApi& api = m_api;
    PlanOrderFence& fences = m_fences;
    const PlanOrderFence::Scope fenceScope = scope();
    const qint64 priceCents = periodPriceCents(m_in.plan, m_selectedPeriod);
    const QString period = m_selectedPeriod;
    bool fenceArmed = false;
    m_submitting = true;
    setStatus(Notice::submitting, false);
    emit changed();
    const QString coupon = m_coupon.trimmed();

    if (!coupon.isEmpty()) {
        try {
            co_await api.checkCoupon(coupon, m_in.plan.id);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (!*alive)
                co_return;
            log(QStringLiteral("Coupon check failed: ") + redactedErrorText(error));
            m_submitting = false;
            // A refused coupon reads as the service's reason, not as a failure of the service.
            const QString reason = isServiceError(error) ? serviceErrorMessage(error) : QString();
            if (reason.isEmpty())
                setStatus(classifyPurchaseError(error, Notice::serviceFailure), true);
            else
                setStatus(Notice::serviceMessage, true, reason);
            emit changed();
            co_return;
        }
        if (!*alive)
            co_return;
    }

    PlanOrderFenceRecord fence;
    try {
        fence = co_await armSubmissionFence(coupon);
    } catch (const PlanOrderFenceConflict& conflict) {
        if (!*alive)
            co_return;
        const PlanOrderFenceRecord existing = conflict.existing();
        m_armedFence = existing;
        m_orderPlaced = !existing.orderId.isEmpty();
        m_outcomeUncertain = existing.orderId.isEmpty();
        m_submitting = false;
        setStatus(m_outcomeUncertain ? Notice::outcomeUncertain : Notice::existingOrder, m_outcomeUncertain);
        emit changed();
        co_return;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        log(QStringLiteral("Submission fence arm failed: ") + redactedErrorText(error));
        m_submitting = false;
        setStatus(Notice::serviceFailure, true);
        emit changed();
        co_return;
    }
    fenceArmed = true;
    if (*alive) {
        m_armedFence = fence;
        emit changed();
    }

    try {
        const CheckoutInfo reply = co_await api.placePlanOrder(m_in.plan.id, period, coupon, fence.attemptId);
        if (reply.oid.isEmpty())
            throw PlanOrderFormatError(QStringLiteral("plan.order named no order"));
        // The order number goes into the fence whether or not the screen is still there.
        const PlanOrderFenceRecord recorded = co_await fences.recordOrderId(fenceScope, fence.attemptId, reply.oid);
        if (!*alive)
            co_return;
        m_armedFence = recorded;
        m_orderPlaced = true;
        emit changed();

        if (reply.paid) {
            // "paid" in the reply is only a hint: the order's own status decides.
            co_await verifyPayment(reply.oid);
            co_return;
        }

        double due = double(priceCents) / 100.0;
        if (reply.full_price)
            due = *reply.full_price;
        else if (reply.balance && reply.recharge_amount)
            due = *reply.balance + *reply.recharge_amount;
        if (reply.balance)
            m_balance = reply.balance;
        if (!reply.methods.isEmpty()) {
            Json entries = Json::array();
            for (const Json& entry : reply.methods)
                entries.push_back(entry);
            m_methods = PaymentMethod::listFrom(entries);
        }
        if (!coupon.isEmpty()) {
            try {
                const Json order = co_await api.orderDetail(reply.oid);
                if (!*alive)
                    co_return;
                if (const std::optional<double> total = lenientAmount(order.value("total_amount", Json())))
                    due = *total / 100.0;
            } catch (...) {
                if (!*alive)
                    co_return;
                log(QStringLiteral("getOrderDetail after coupon failed: ") + redactedErrorText(std::current_exception()));
            }
        }

        m_orderAmount = due;
        emit changed();

        if (!reply.need_recharge && m_balance && due <= *m_balance) {
            QCoro::Task<QString> pay = api.payPlanOrder(reply.oid, Json(-1));
            const QString url = co_await std::move(pay);
            if (!*alive)
                co_return;
            if (url.isEmpty()) {
                co_await verifyPayment(reply.oid);
                co_return;
            }
            if (!safePaymentUrl(url))
                throw PlanOrderFormatError(QStringLiteral("invalid payment redirect URL"));
            // The balance pays; the page only shows it, so whether it opened changes nothing.
            QCoro::Task<bool> launch = launchPaymentUrl(url);
            co_await std::move(launch);
            if (!*alive)
                co_return;
            m_submitting = false;
            setStatus(Notice::balancePaymentOpened, false);
            emit changed();
            co_return;
        }

        m_submitting = false;
        setStatus(Notice::none, false);
        emit changed();
        std::function<Future<std::optional<Json>>(QString, double)> choose = m_hooks.choosePaymentMethod;
        if (!choose)
            co_return;
        const Future<std::optional<Json>> chosen = choose(reply.oid, due);
        const std::optional<Json> method = co_await chosen;
        if (!*alive || !method)
            co_return;
        co_await payOrder(reply.oid, *method);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        m_outcomeUncertain = fenceArmed;
        if (m_outcomeUncertain) {
            log(QStringLiteral("Purchase failed: ") + redactedErrorText(error));
            setStatus(Notice::outcomeUncertain, true);
        } else if (isServiceError(error)) {
            setStatus(Notice::purchaseFailed, true, serviceErrorMessage(error));
        } else {
            log(QStringLiteral("Purchase failed: ") + redactedErrorText(error));
            setStatus(classifyPurchaseError(error, Notice::purchaseFailed), true);
        }
        m_submitting = false;
        emit changed();
    }
}

QCoro::Task<void> CheckoutSession::payOrder(QString orderId, Json methodId)
{
    const auto alive = m_alive;
    PlanOrderApi& api = m_api;
    m_submitting = true;
    setStatus(Notice::creatingPayment, false);
    emit changed();
    try {
        const QString url = co_await api.payPlanOrder(orderId, methodId);
        if (!*alive)
            co_return;
        if (!safePaymentUrl(url)) {
            if (!url.isEmpty())
                throw PlanOrderFormatError(QStringLiteral("invalid payment redirect URL"));
            co_await verifyPayment(orderId);
        } else {
            QCoro::Task<bool> launch = launchPaymentUrl(url);
            const bool launched = co_await std::move(launch);
            if (!*alive)
                co_return;
            if (launched) {
                setStatus(Notice::paymentPageOpened, false);
                m_submitting = false;
                emit changed();
                std::function<Future<bool>(QString)> await = m_hooks.awaitPayment;
                if (await) {
                    const Future<bool> answer = await(orderId);
                    const bool paid = co_await answer;
                    if (!*alive)
                        co_return;
                    if (paid)
                        co_await verifyPayment(orderId);
                }
            } else {
                setStatus(Notice::openManually, true, url);
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        print(QStringLiteral("[V2BoardOrder] Create payment order error: ") + redactedErrorText(error));
        const QString message = serviceErrorMessage(error);
        if (message.isEmpty())
            setStatus(Notice::paymentCreationFailed, true);
        else
            setStatus(Notice::serviceMessage, true, message);
    }
    if (!*alive)
        co_return;
    m_submitting = false;
    emit changed();
}

QCoro::Task<bool> CheckoutSession::launchPaymentUrl(QString url)
{
    const std::optional<QUrl> safe = safePaymentUrl(url);
    if (!safe) {
        print(QStringLiteral("[Payment] refusing non-http(s) payment URL"));
        co_return false;
    }
    if (m_hooks.setPaymentFlowActive)
        m_hooks.setPaymentFlowActive(kPaymentFlow, true);
    if (!m_hooks.openUrl)
        co_return false;
    // Launched only when the desktop's URL handler took the address.
    Future<bool> opened = Future<bool>::ready(false);
    try {
        opened = m_hooks.openUrl(*safe);
    } catch (...) {
        print(QStringLiteral("[Payment] launchUrl(external) error: ") + redactedErrorText(std::current_exception()));
        co_return false;
    }
    co_return co_await opened;
}

QCoro::Task<void> CheckoutSession::verifyPayment(QString orderId)
{
    const auto alive = m_alive;
    PlanOrderApi& api = m_api;
    bool paid = false;
    try {
        const Json order = co_await api.orderDetail(orderId);
        paid = isPaidOrderStatus(orderStatusOf(order));
    } catch (...) {
        if (*alive && m_hooks.appLog)
            m_hooks.appLog(QStringLiteral("[V2BoardOrder] Payment verification failed: ") + redactedErrorText(std::current_exception()));
    }
    if (!*alive)
        co_return;
    if (paid) {
        co_await finishPaid();
        co_return;
    }
    m_outcomeUncertain = true;
    m_submitting = false;
    setStatus(Notice::outcomeUncertain, true);
    emit changed();
}

QCoro::Task<void> CheckoutSession::finishPaid()
{
    const auto alive = m_alive;
    PlanOrderFence& fences = m_fences;
    const PlanOrderFence::Scope fenceScope = scope();
    std::function<void(const QString&)> appLog = m_hooks.appLog;
    if (m_armedFence) {
        const QString attempt = m_armedFence->attemptId;
        try {
            co_await fences.clear(fenceScope, attempt);
            if (*alive)
                m_armedFence.reset();
        } catch (...) {
            if (appLog)
                appLog(QStringLiteral("[V2BoardOrder] Paid submission fence clear failed: ") + redactedErrorText(std::current_exception()));
        }
    }
    if (!*alive)
        co_return;
    m_orderPlaced = true;
    m_submitting = false;
    setStatus(Notice::paymentConfirmed, false);
    emit changed();
    std::function<Future<void>()> success = m_hooks.showPurchaseSuccess;
    if (success) {
        const Future<void> closed = success();
        co_await closed;
    }
    if (*alive && m_hooks.onDone)
        m_hooks.onDone();
}
