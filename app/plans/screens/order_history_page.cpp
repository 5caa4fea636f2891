#include "app/plans/screens/order_history_page.h"

#include "app/api/order_status.h"
#include "app/core/core_host.h"
#include "app/log/secure_logger.h"
#include "app/plans/plan_formats.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/screens/payment_method_row.h"
#include "app/plans/screens/plan_texts.h"
#include "app/platform/url_opener.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/busy_dialog.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/hover_icon_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/sheet_frame.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr char32_t kErrorIcon = 0xE238;
constexpr char32_t kEmptyIcon = 0xF2EF;
constexpr char32_t kCancelIcon = 0xF647;
constexpr char32_t kPayIcon = 0xF0057;
constexpr char32_t kWarningBadge = 0xF02A0;

void spawnLoad(OrderHistory* history)
{
    spawn(history->loadOrders(), QStringLiteral("order history load"));
}

struct StatusLook {
    QRgb AppColors::*color;
    char32_t icon;
};

StatusLook statusLook(int status)
{
    switch (status) {
    case 0:
        return { &AppColors::warning, 0xF339 };
    case 1:
        return { &AppColors::accent, 0xF10F };
    case 2:
        return { &AppColors::danger, 0xEF28 };
    case 3:
        return { &AppColors::success, 0xE15A };
    case 4:
        return { &AppColors::accent, 0xF408 };
    default:
        return { &AppColors::textSecondary, 0xF2EF };
    }
}

QString statusText(const QWidget* context, int status)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (status) {
    case 0:
        return l.pendingPayment();
    case 1:
        return l.orderProcessing();
    case 2:
        return l.cancelled();
    case 3:
        return l.completed();
    case 4:
        return l.discounted();
    default:
        return l.orderStatusUnknown();
    }
}

} // namespace

OrderHistoryPage::OrderHistoryPage(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("order_history_page"));
    const QPointer<OrderHistoryPage> self(this);
    OrderHistory::Hooks hooks;
    hooks.showProgress = [self](const QString& openingVia) -> std::function<void()> {
        if (!self)
            return {};
        const QString message = openingVia.isEmpty() ? QString() : AppLocalizations::of(self).startingPaymentVia(openingVia);
        QPointer<ModalRoute> route = showBusyDialog(self, message);
        return [route] {
            if (route)
                route->close();
        };
    };
    hooks.showMethodChooser = [self](QString orderId, QString amount, QList<PaymentMethod> methods, std::optional<double> balance,
                                  std::function<void(OrderHistory::ChosenMethod)> onChoice) {
        if (self)
            self->showPaymentMethodChooser(orderId, amount, methods, balance, onChoice);
    };
    hooks.confirmPayment = [self](QUrl url, QString, bool launched) {
        return self ? self->showPaymentConfirmDialog(url, launched) : Future<bool>::ready(false);
    };
    hooks.confirmCancel = [self]() -> Future<std::optional<bool>> {
        if (!self)
            return Future<std::optional<bool>>::ready(std::nullopt);
        const AppLocalizations& l = AppLocalizations::of(self);
        return showConfirmDialog(self, l.cancelOrderTitle(), l.confirmCancelOrder(), kWarningBadge, l.confirm(), l.cancel(), true);
    };
    hooks.toast = [self](OrderHistory::Toast kind, OrderHistory::Message message, QString argument) {
        if (!self)
            return;
        const QString text = PlanTexts::orderHistoryMessage(self, message, argument);
        switch (kind) {
        case OrderHistory::Toast::success:
            showSuccessToast(self, text);
            break;
        case OrderHistory::Toast::warning:
            showWarningToast(self, text);
            break;
        case OrderHistory::Toast::error:
            showErrorToast(self, text);
            break;
        }
    };
    hooks.openUrl = m_in.openUrl ? m_in.openUrl : [](const QUrl& url) { return UrlOpener::system().open(url); };
    hooks.setPaymentFlowActive = [](bool active) { CoreHost::instance().setPaymentFlowActive(QStringLiteral("payment_history"), active); };
    hooks.onPaymentConfirmed = m_in.onPaymentConfirmed;
    hooks.loadErrorText = [self](const std::exception_ptr& error) {
        if (!self)
            return QString();
        const QString message = PlanTexts::orderLoadErrorText(self, error);
        return withTraceId(error, QStringLiteral("order-list"), message, PlanTexts::traceLabel(self));
    };
    hooks.cancelErrorText = [self](const std::exception_ptr& error) {
        const UserVisibleError shown = presentUserVisibleError(error, QStringLiteral("order-cancel"));
        const QString message = self ? nonEmptyTrimmedOr(AppLocalizations::of(self).cancelOrderFailed(), shown.message) : shown.message;
        return message + QLatin1Char('\n') + PlanTexts::traceLabel(self) + QStringLiteral(": ") + shown.traceId;
    };
    hooks.appLog = [](const QString& line) { appLog(line); };
    m_history = new OrderHistory(m_in.api ? *m_in.api : PlanOrderApi::instance(), std::move(hooks), this);

    const AppLocalizations& l = AppLocalizations::of(parent);
    m_root = new QVBoxLayout(this);
    m_root->setContentsMargins(0, 0, 0, 0);

    m_loading = new QWidget(this);
    m_loading->setObjectName(QStringLiteral("order_history_loading"));
    auto* loadingLayout = new QVBoxLayout(m_loading);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, m_loading);
    ring->setFixedSize(32, 32);
    loadingLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_root->addWidget(m_loading);

    m_error = new QWidget(this);
    m_error->setObjectName(QStringLiteral("order_history_error"));
    auto* errorLayout = new QVBoxLayout(m_error);
    errorLayout->addStretch(1);
    errorLayout->addWidget(new IconView(kErrorIcon, 48, role::of(&AppColors::danger), m_error), 0, Qt::AlignHCenter);
    auto* errorText = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 14, 400, m_error);
    errorText->setObjectName(QStringLiteral("order_history_error_text"));
    errorText->setAlignment(Qt::AlignCenter);
    errorText->setWordWrap(true);
    errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_errorText = errorText;
    errorLayout->addWidget(errorText);
    OrderHistory* history = m_history;
    auto* retry = new DialogActionButton(
        l.retry(), [history] { spawnLoad(history); }, true, false, m_error);
    retry->setObjectName(QStringLiteral("order_history_retry"));
    retry->setMaximumWidth(200);
    errorLayout->addWidget(retry, 0, Qt::AlignHCenter);
    errorLayout->addStretch(1);
    m_root->addWidget(m_error);

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("order_history_empty"));
    auto* emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(new IconView(kEmptyIcon, 64, role::of(&AppColors::textMuted), m_empty), 0, Qt::AlignHCenter);
    auto* emptyText = new ThemedLabel(l.noOrderHistory(), role::of(&AppColors::textMuted), 14, 500, m_empty);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    m_root->addWidget(m_empty);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("order_history_list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget();
    inner->setAutoFillBackground(false);
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(pagePadding(parent));
    innerLayout->setSpacing(12);
    // Pull-to-refresh becomes a refresh action at the top of the list.
    auto* refreshButton = new QPushButton(l.refresh(), inner);
    refreshButton->setObjectName(QStringLiteral("order_history_refresh"));
    refreshButton->setFlat(true);
    connect(refreshButton, &QPushButton::clicked, this, [history] { spawnLoad(history); });
    innerLayout->addWidget(refreshButton, 0, Qt::AlignRight);
    m_rows = new QVBoxLayout();
    m_rows->setSpacing(12);
    innerLayout->addLayout(m_rows);
    innerLayout->addStretch(1);
    scroll->setWidget(inner);
    m_list = scroll;
    m_root->addWidget(m_list);

    connect(&m_history->model(), &QAbstractItemModel::modelReset, this, &OrderHistoryPage::rebuildRows);
    connect(m_history, &OrderHistory::changed, this, &OrderHistoryPage::refresh);
    refresh();
    spawnLoad(m_history);
}

void OrderHistoryPage::refresh()
{
    const OrderHistory& h = *m_history;
    QWidget* shown = m_list;
    if (h.loading())
        shown = m_loading;
    else if (h.errorText())
        shown = m_error;
    else if (h.model().rowCount() == 0)
        shown = m_empty;
    for (QWidget* view : { m_loading, m_error, m_empty, m_list })
        view->setVisible(view == shown);
    if (h.errorText())
        static_cast<ThemedLabel*>(m_errorText)->setText(*h.errorText());
    // The pay and cancel buttons of a busy order are disabled.
    for (int row = 0; row < h.model().rowCount(); ++row) {
        const QString orderId = toQString(jsonString(jsonEntry(h.model().order(row), "trade_no")).value_or(std::string()));
        const bool busy = h.isBusy(orderId);
        for (const char* prefix : { "order_pay_", "order_cancel_" }) {
            if (auto* button = findChild<TapSurface*>(QLatin1String(prefix) + QString::number(row + 1)))
                button->setSurfaceEnabled(!busy);
        }
    }
}

void OrderHistoryPage::rebuildRows()
{
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    const OrderListModel& model = m_history->model();
    for (int row = 0; row < model.rowCount(); ++row)
        m_rows->addWidget(buildRow(model.order(row), row + 1, m_rows->parentWidget()));
}

QWidget* OrderHistoryPage::buildRow(const Json& order, int index, QWidget* parent)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool compact = isCompactWidth(this);
    const int status = orderStatusOf(order);
    const StatusLook look = statusLook(status);
    const QString tradeNo = toQString(jsonString(jsonEntry(order, "trade_no")).value_or(std::string()));

    auto* card = new RoundedBox(parent);
    card->setObjectName(QStringLiteral("order_card_%1").arg(index));
    card->setRadius(16);
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(compact ? 12 : 16, compact ? 12 : 14, compact ? 12 : 16, compact ? 12 : 14);
    column->setSpacing(10);

    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    auto* badge = new RoundedBox(card);
    badge->setRadius(12);
    badge->setFill(role::atPercent(look.color, 12));
    const int badgeSize = compact ? 40 : 48;
    badge->setFixedSize(badgeSize, badgeSize);
    auto* badgeLayout = new QVBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(new IconView(look.icon, compact ? 20 : 24, role::of(look.color), badge), 0, Qt::AlignCenter);
    top->addWidget(badge, 0, Qt::AlignTop);

    const Json* plan = jsonMap(jsonEntry(order, "plan"));
    const QString planName = plan ? toQString(jsonString(jsonEntry(*plan, "name")).value_or(std::string())).trimmed() : QString();
    const QString periodName = PlanTexts::periodName(this, PlanFormats::orderPeriodLabel(order.value("period", Json())));
    QString title = planName.isEmpty() || periodName.isEmpty() ? planName + periodName : planName + QStringLiteral(" · ") + periodName;
    if (title.isEmpty())
        title = statusText(this, status);
    auto* middle = new QVBoxLayout();
    middle->setSpacing(6);
    auto* titleLabel = new ThemedLabel(title, role::of(&AppColors::textPrimary), compact ? 14 : 15, 700, card);
    titleLabel->setObjectName(QStringLiteral("order_title_%1").arg(index));
    titleLabel->setWordWrap(true);
    titleLabel->setMaximumHeight(2 * 22);
    middle->addWidget(titleLabel);
    auto* meta = new QHBoxLayout();
    meta->setSpacing(8);
    auto* chip = new RoundedBox(card);
    chip->setRadius(8);
    chip->setFill(role::atPercent(look.color, 10));
    auto* chipLayout = new QHBoxLayout(chip);
    chipLayout->setContentsMargins(8, 2, 8, 2);
    auto* chipText = new ThemedLabel(statusText(this, status), role::of(look.color), 12, 600, chip);
    chipText->setObjectName(QStringLiteral("order_status_%1").arg(index));
    chipLayout->addWidget(chipText);
    meta->addWidget(chip);
    meta->addWidget(
        new ThemedLabel(PlanFormats::formatOrderTime(order.value("created_at", Json())), role::of(&AppColors::textMuted), 12, 400, card));
    meta->addStretch(1);
    middle->addLayout(meta);
    top->addLayout(middle, 1);
    auto* amount = new ThemedLabel(QStringLiteral("¥") + PlanFormats::formatOrderAmount(order.value("total_amount", Json())),
        role::of(&AppColors::textPrimary), compact ? 15 : 17, 700, card);
    amount->setObjectName(QStringLiteral("order_amount_%1").arg(index));
    top->addWidget(amount, 0, Qt::AlignTop);
    column->addLayout(top);

    if (status == 0 && !tradeNo.isEmpty()) {
        auto* divider = new RoundedBox(card);
        divider->setFill(role::of(&AppColors::border));
        divider->setFixedHeight(1);
        column->addWidget(divider);
        auto* actions = new QHBoxLayout();
        actions->setSpacing(10);
        const bool busy = m_history->isBusy(tradeNo);
        OrderHistory* history = m_history;
        const auto button = [card, busy](char32_t icon, const QString& text, bool filled, const QString& announced, const QString& key,
                                std::function<void()> onTap) {
            auto* face = new RoundedBox();
            face->setRadius(10);
            if (filled)
                face->setFill(role::of(&AppColors::accent));
            else
                face->setBorder(role::of(&AppColors::border));
            const ColorRole ink = filled ? role::fixed(0xFFFFFFFF) : role::of(&AppColors::textSecondary);
            auto* faceLayout = new QHBoxLayout(face);
            faceLayout->setContentsMargins(12, 8, 12, 8);
            faceLayout->addStretch(1);
            faceLayout->addWidget(new IconView(icon, 16, ink, face));
            faceLayout->addWidget(new ThemedLabel(text, ink, 13, 600, face));
            faceLayout->addStretch(1);
            TapSurface::Options options;
            options.onTap = std::move(onTap);
            options.semanticLabel = announced;
            options.cornerRadius = 10;
            options.enabled = !busy;
            auto* surface = new TapSurface(face, options, card);
            surface->setObjectName(key);
            return surface;
        };
        if (m_history->cancelOffered())
            actions->addWidget(
                button(kCancelIcon, l.cancelOrderTitle(), false, QStringLiteral("Cancel order"),
                    QStringLiteral("order_cancel_%1").arg(index), [history, tradeNo] { history->cancelPendingOrder(tradeNo); }),
                1);
        actions->addWidget(button(kPayIcon, l.goToPay(), true, QStringLiteral("Pay order"), QStringLiteral("order_pay_%1").arg(index),
                               [history, order] { history->payPendingOrder(order); }),
            1);
        column->addLayout(actions);
    }
    return card;
}

void OrderHistoryPage::showPaymentMethodChooser(QString orderId, QString amountText, QList<PaymentMethod> methods,
    std::optional<double> balance, std::function<void(OrderHistory::ChosenMethod)> onChoice)
{
    Q_UNUSED(orderId);
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool compact = isCompactWidth(this);
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* content = new QWidget();
    content->setObjectName(compact ? QStringLiteral("payment_methods_sheet") : QStringLiteral("payment_methods_dialog_content"));
    content->setMaximumWidth(520);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout();
    auto* title = new ThemedLabel(l.choosePaymentMethod(), role::of(&AppColors::textPrimary), 18, 700, content);
    title->setWordWrap(true);
    title->setMaximumHeight(2 * 26);
    header->addWidget(title, 1);
    auto* close = new QPushButton(QStringLiteral("×"), content);
    close->setObjectName(QStringLiteral("payment_methods_close"));
    close->setFlat(true);
    close->setToolTip(l.cancel());
    connect(close, &QPushButton::clicked, content, [route] {
        if (*route)
            (*route)->close();
    });
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(new ThemedLabel(l.orderTotal(amountText), role::of(&AppColors::textSecondary), 14, 500, content));
    auto* list = new QWidget(content);
    list->setObjectName(QStringLiteral("payment_methods_list"));
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(8);
    if (balance) {
        // The balance is no listed method: it pays with the method id -1.
        const QString shown = l.payWithBalance();
        // The amount isolated left to right, so "¥" stays before it in a right-to-left row.
        const PaymentMethod fromBalance { Json(-1),
            shown + QStringLiteral(" (\u2066¥") + PlanFormats::twoDecimals(*balance) + QStringLiteral("\u2069)"), std::nullopt };
        listLayout->addWidget(paymentMethodRow(
            fromBalance, QStringLiteral("payment_method_balance"), 2,
            [route, onChoice, shown] {
                if (*route)
                    (*route)->close();
                if (onChoice)
                    onChoice(OrderHistory::ChosenMethod { Json(-1), shown });
            },
            list));
    }
    int index = 0;
    for (const PaymentMethod& method : methods) {
        const QString shown = paymentMethodShownName(this, method);
        listLayout->addWidget(paymentMethodRow(
            method, QStringLiteral("payment_method_%1").arg(++index), 2,
            [route, onChoice, id = method.id, shown] {
                if (*route)
                    (*route)->close();
                if (onChoice)
                    onChoice(OrderHistory::ChosenMethod { id, shown });
            },
            list));
    }
    column->addWidget(list);
    const ShownSheet shown = showSheet(this, content, true);
    *route = shown.route;
    if (shown.route && !compact)
        shown.route->setObjectName(QStringLiteral("payment_methods_dialog"));
}

Future<bool> OrderHistoryPage::showPaymentConfirmDialog(const QUrl& url, bool launched)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("payment_confirm_dialog"));
    // Wide enough for the link and the two buttons; the route keeps it inside the window.
    content->setMinimumWidth(360);
    content->setMaximumWidth(460);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new ThemedLabel(l.completePayment(), role::of(&AppColors::textPrimary), 18, 700, content));
    auto* body = new ThemedLabel(
        launched ? l.paymentPageOpenReturn() : l.browserOpenFailed(), role::of(&AppColors::textSecondary), 14, 400, content);
    body->setObjectName(QStringLiteral("payment_confirm_message"));
    body->setWordWrap(true);
    column->addWidget(body);
    auto* box = new RoundedBox(content);
    box->setRadius(10);
    box->setFill(role::of(&AppColors::surfaceRaised));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 8, 10, 8);
    auto* link = new ThemedLabel(url.toString(), role::of(&AppColors::textSecondary), 12, 400, box);
    link->setObjectName(QStringLiteral("payment_confirm_url"));
    link->setWordWrap(true);
    link->setMaximumHeight(3 * 18);
    link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    boxLayout->addWidget(link);
    column->addWidget(box);
    auto* row = new QHBoxLayout();
    if (!launched) {
        auto* copy = new QPushButton(l.copyLink(), content);
        copy->setObjectName(QStringLiteral("payment_confirm_copy"));
        copy->setFlat(true);
        const QPointer<OrderHistoryPage> self(this);
        connect(copy, &QPushButton::clicked, content, [self, text = url.toString()] {
            QGuiApplication::clipboard()->setText(text);
            if (self)
                showSuccessToast(self, AppLocalizations::of(self).copiedToClipboard());
        });
        row->addWidget(copy);
    }
    row->addStretch(1);
    auto* paid = new QPushButton(l.iHavePaid(), content);
    paid->setObjectName(QStringLiteral("payment_confirm_paid"));
    paid->setFlat(true);
    connect(paid, &QPushButton::clicked, content, [route] {
        if (*route)
            (*route)->close(true);
    });
    row->addWidget(paid);
    column->addLayout(row);
    const ShownDialog shown = showAppDialog(this, content, true);
    *route = shown.route;
    Completer<bool> done;
    shown.result.onReady([result = shown.result, done]() mutable { done.complete(!result.hasError() && result.result().toBool()); });
    return done.future();
}
