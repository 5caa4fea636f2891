#include "app/plans/screens/v2board_order_screen.h"

#include "app/core/core_host.h"
#include "app/log/secure_logger.h"
#include "app/plans/plan_formats.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/purchase_periods.h"
#include "app/plans/screens/payment_method_row.h"
#include "app/plans/screens/plan_texts.h"
#include "app/platform/crypto.h"
#include "app/platform/url_opener.h"
#include "app/runtime/clock.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/sheet_frame.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr char32_t kPlanIcon = 0xE8F8;
constexpr char32_t kWarningIcon = 0xF02A1;
constexpr char32_t kPaymentIcon = 0xF265;
constexpr char32_t kSuccessIcon = 0xF635;

QString money(double amount)
{
    return QStringLiteral("¥") + PlanFormats::twoDecimals(amount);
}

// "¥" and the amount without decimals when whole, else with two.
QString shortMoney(double amount)
{
    return QStringLiteral("¥") + PlanFormats::priceText(qint64(std::llround(amount * 100.0)));
}

RoundedBox* card(QWidget* parent)
{
    auto* box = new RoundedBox(parent);
    box->setRadius(16);
    box->setFill(role::of(&AppColors::surface));
    box->setBorder(role::of(&AppColors::border));
    return box;
}

void setButtonLabel(DialogActionButton* button, const QString& label)
{
    if (auto* text = button->findChild<ThemedLabel*>())
        text->setText(label);
}

QWidget* valueRow(const QString& label, const QString& value, const QString& key, ColorRole valueColor, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ThemedLabel(label, role::of(&AppColors::textSecondary), 14, 400, row), 1);
    auto* shown = new ThemedLabel(value, std::move(valueColor), 14, 600, row);
    shown->setObjectName(key);
    layout->addWidget(shown);
    return row;
}

} // namespace

V2BoardOrderScreen::V2BoardOrderScreen(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("checkout_screen"));
    const AppLocalizations& l = AppLocalizations::of(parent);
    const QPointer<V2BoardOrderScreen> self(this);

    CheckoutSession::Hooks hooks;
    hooks.choosePaymentMethod = [self](QString orderId, double due) {
        return self ? self->showPaymentMethodDialog(orderId, due) : Future<std::optional<Json>>::ready(std::nullopt);
    };
    hooks.awaitPayment = [self](QString) { return self ? self->showAwaitingPaymentDialog() : Future<bool>::ready(false); };
    hooks.showPurchaseSuccess = [self] { return self ? self->showPurchaseSuccessDialog() : Future<void>::ready(); };
    hooks.openUrl = m_in.openUrl ? m_in.openUrl : [](const QUrl& url) { return UrlOpener::system().open(url); };
    hooks.onDone = m_in.onDone;
    hooks.presentError = [](const std::exception_ptr& error, const QString& scenario) {
        const UserVisibleError shown = presentUserVisibleError(error, scenario);
        return CheckoutSession::PresentedError { shown.message, shown.traceId };
    };
    hooks.appLog = [](const QString& line) { appLog(line); };
    hooks.setPaymentFlowActive = [](const QString& flow, bool active) { CoreHost::instance().setPaymentFlowActive(flow, active); };
    hooks.randomBytes = [](int n) { return Crypto::randomBytes(n); };
    hooks.nowMs = [] { return Clock::instance().wallNowMs(); };
    PlanOrderApi& api = m_in.api ? *m_in.api : PlanOrderApi::instance();
    PlanOrderFence& fences = m_in.fences ? *m_in.fences : PlanOrderFence::instance();
    m_session = new CheckoutSession(m_in.checkout, api, fences, std::move(hooks), this);
    const Plan& plan = m_in.checkout.plan;

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QWidget();
    outer->setAutoFillBackground(false);
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(pagePadding(parent));
    auto* column = new QWidget(outer);
    column->setMaximumWidth(900);
    outerLayout->addWidget(column, 1, Qt::AlignTop);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(16);

    // 1. The plan's header.
    auto* header = card(column);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(18, 16, 18, 16);
    headerLayout->setSpacing(12);
    headerLayout->addWidget(new IconView(kPlanIcon, 28, role::of(&AppColors::accent), header));
    auto* headerText = new QVBoxLayout();
    headerText->setSpacing(2);
    auto* name = new ThemedLabel(plan.name, role::of(&AppColors::textPrimary), 18, 700, header);
    name->setObjectName(QStringLiteral("checkout_plan_name"));
    name->setWordWrap(true);
    headerText->addWidget(name);
    auto* transfer = new ThemedLabel(PlanFormats::transferText(plan.transfer_enable), role::of(&AppColors::textSecondary), 13, 400, header);
    transfer->setObjectName(QStringLiteral("checkout_plan_transfer"));
    headerText->addWidget(transfer);
    headerLayout->addLayout(headerText, 1);
    columnLayout->addWidget(header);

    // 2. The periods, when the plan has any.
    if (!m_session->periods().isEmpty()) {
        m_periodSection = new QWidget(column);
        auto* sectionLayout = new QVBoxLayout(m_periodSection);
        sectionLayout->setContentsMargins(0, 0, 0, 0);
        sectionLayout->setSpacing(10);
        sectionLayout->addWidget(new ThemedLabel(l.subscriptionPeriod(), role::of(&AppColors::textPrimary), 15, 600, m_periodSection));
        auto* grid = new QWidget(m_periodSection);
        grid->setObjectName(QStringLiteral("checkout_periods"));
        new QGridLayout(grid);
        sectionLayout->addWidget(grid);
        columnLayout->addWidget(m_periodSection);
        buildPeriods();
    }

    // 3. The coupon, when the service checks coupons, with the status line under it.
    m_status = new ThemedLabel(QString(), role::of(&AppColors::success), 13, 500, column);
    m_status->setObjectName(QStringLiteral("checkout_status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (api.cachedFlag(QStringLiteral("coupon_check"))) {
        columnLayout->addWidget(new ThemedLabel(l.couponOptional(), role::of(&AppColors::textPrimary), 15, 600, column));
        m_coupon = new AppTextField(column);
        m_coupon->setObjectName(QStringLiteral("checkout_coupon_field"));
        m_coupon->setPlaceholderText(l.enterCouponCode());
        m_coupon->setMinimumHeight(44);
        CheckoutSession* session = m_session;
        connect(m_coupon, &QLineEdit::textChanged, this, [session](const QString& text) { session->setCoupon(text); });
        columnLayout->addWidget(m_coupon);
    }
    columnLayout->addWidget(m_status);
    m_status->hide();
    // A payment page the desktop did not open: its link, to copy into a browser.
    m_copyLink = new QPushButton(l.copyLink(), column);
    m_copyLink->setObjectName(QStringLiteral("checkout_copy_link"));
    m_copyLink->setFlat(true);
    m_copyLink->hide();
    connect(m_copyLink, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_session->status().argument);
        showSuccessToast(this, AppLocalizations::of(this).copiedToClipboard());
    });
    columnLayout->addWidget(m_copyLink, 0, Qt::AlignLeading);

    // 4. The balance against the price.
    auto* balance = card(column);
    auto* balanceLayout = new QVBoxLayout(balance);
    balanceLayout->setContentsMargins(18, 16, 18, 16);
    balanceLayout->setSpacing(10);
    auto* balanceRow = new QHBoxLayout();
    balanceRow->addWidget(new ThemedLabel(l.accountBalance(), role::of(&AppColors::textSecondary), 14, 500, balance), 1);
    m_balanceValue = new ThemedLabel(QStringLiteral("--"), role::of(&AppColors::textPrimary), 18, 700, balance);
    m_balanceValue->setObjectName(QStringLiteral("checkout_balance_value"));
    balanceRow->addWidget(m_balanceValue);
    balanceLayout->addLayout(balanceRow);
    auto* notice = new RoundedBox(balance);
    notice->setRadius(10);
    m_noticeBox = notice;
    auto* noticeLayout = new QHBoxLayout(notice);
    noticeLayout->setContentsMargins(12, 8, 12, 8);
    m_balanceNotice = new ThemedLabel(QString(), role::of(&AppColors::warning), 13, 500, notice);
    m_balanceNotice->setObjectName(QStringLiteral("checkout_balance_notice"));
    m_balanceNotice->setWordWrap(true);
    noticeLayout->addWidget(m_balanceNotice);
    balanceLayout->addWidget(notice);
    columnLayout->addWidget(balance);
    columnLayout->addStretch(1);
    m_scroll->setWidget(outer);
    root->addWidget(m_scroll, 1);

    // 5. The bottom bar.
    auto* bar = new RoundedBox(this);
    bar->setObjectName(QStringLiteral("checkout_bottom_bar"));
    bar->setFill(role::of(&AppColors::navigation));
    bar->setBorder(role::of(&AppColors::border));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(24, 12, 24, 12);
    auto* amounts = new QVBoxLayout();
    amounts->setSpacing(2);
    m_amountLabel = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 12, 500, bar);
    m_amountLabel->setObjectName(QStringLiteral("checkout_amount_label"));
    amounts->addWidget(m_amountLabel);
    m_amountValue = new ThemedLabel(QStringLiteral("--"), role::of(&AppColors::textPrimary), 20, 700, bar);
    m_amountValue->setObjectName(QStringLiteral("checkout_amount_value"));
    amounts->addWidget(m_amountValue);
    barLayout->addLayout(amounts, 1);
    std::function<void()> openOrders = m_in.onOpenOrders;
    CheckoutSession* session = m_session;
    m_submit = new DialogActionButton(
        l.loadingText(), [session, openOrders] { session->pressAction(openOrders); }, true, false, bar);
    m_submit->setObjectName(QStringLiteral("checkout_submit"));
    if (auto* label = m_submit->findChild<ThemedLabel*>())
        label->setObjectName(QStringLiteral("checkout_submit_label"));
    m_submit->setMinimumWidth(180);
    barLayout->addWidget(m_submit);
    root->addWidget(bar);

    // 6. The busy overlay: takes every input while a submission runs.
    m_overlay = new RoundedBox(this);
    m_overlay->setObjectName(QStringLiteral("checkout_busy_overlay"));
    static_cast<RoundedBox*>(m_overlay)->setFill(role::atPercent(&AppColors::background, 88));
    auto* overlayLayout = new QVBoxLayout(m_overlay);
    overlayLayout->addStretch(1);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, m_overlay);
    ring->setFixedSize(36, 36);
    overlayLayout->addWidget(ring, 0, Qt::AlignHCenter);
    m_overlayText = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 14, 500, m_overlay);
    m_overlayText->setObjectName(QStringLiteral("checkout_overlay_status"));
    m_overlayText->setAlignment(Qt::AlignCenter);
    m_overlayText->setWordWrap(true);
    overlayLayout->addWidget(m_overlayText);
    overlayLayout->addStretch(1);
    m_overlay->hide();

    connect(m_session, &CheckoutSession::changed, this, &V2BoardOrderScreen::refresh);
    refresh();
    m_session->start();
}

V2BoardOrderScreen::~V2BoardOrderScreen() = default;

void V2BoardOrderScreen::buildPeriods()
{
    auto* grid = m_periodSection->findChild<QWidget*>(QStringLiteral("checkout_periods"));
    auto* layout = static_cast<QGridLayout*>(grid->layout());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    qDeleteAll(m_periodChoices);
    m_periodChoices.clear();
    const int perRow = isCompactWidth(this) ? 2 : 4;
    const QStringList periods = m_session->periods();
    const Plan& plan = m_in.checkout.plan;
    for (int i = 0; i < periods.size(); ++i) {
        const QString key = periods.at(i);
        const bool selected = key == m_session->selectedPeriod();
        auto* face = new RoundedBox();
        face->setRadius(12);
        face->setFill(selected ? role::of(&AppColors::accent) : role::of(&AppColors::surface));
        if (!selected)
            face->setBorder(role::of(&AppColors::border));
        auto* faceLayout = new QVBoxLayout(face);
        faceLayout->setContentsMargins(14, 10, 14, 10);
        faceLayout->setSpacing(2);
        const ColorRole text = selected ? role::fixed(0xFFFFFFFF) : role::of(&AppColors::textPrimary);
        auto* nameLabel = new ThemedLabel(PlanTexts::checkoutPeriodName(this, key, plan.duration_days), text, 13, 600, face);
        faceLayout->addWidget(nameLabel);
        faceLayout->addWidget(
            new ThemedLabel(QStringLiteral("¥") + PlanFormats::priceText(periodPriceCents(plan, key)), text, 16, 700, face));
        TapSurface::Options options;
        CheckoutSession* session = m_session;
        options.onTap = [session, key] { session->selectPeriod(key); };
        options.semanticLabel = nameLabel->text();
        options.cornerRadius = 12;
        auto* choice = new TapSurface(face, options, grid);
        choice->setObjectName(QStringLiteral("checkout_period_") + key);
        choice->setProperty("selected", selected);
        layout->addWidget(choice, i / perRow, i % perRow);
        m_periodChoices.append(choice);
    }
}

void V2BoardOrderScreen::refresh()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    const CheckoutSession& s = *m_session;
    if (m_periodSection) {
        bool stale = false;
        for (QWidget* choice : std::as_const(m_periodChoices))
            stale |= choice->property("selected").toBool()
                != (choice->objectName() == QStringLiteral("checkout_period_") + s.selectedPeriod());
        if (stale)
            buildPeriods();
    }
    const QString statusText = PlanTexts::checkoutStatus(this, s.status());
    // Without the coupon section the status line shows only a payment page that did not open.
    const bool openManually = s.status().notice == CheckoutSession::Notice::openManually;
    m_status->setText(statusText);
    m_status->setVisible(!statusText.isEmpty() && !s.submitting() && (m_coupon || openManually));
    static_cast<ThemedLabel*>(m_status)->setColorRole(s.status().isError ? role::of(&AppColors::danger) : role::of(&AppColors::success));
    m_copyLink->setVisible(openManually && !s.submitting());
    if (m_coupon)
        m_coupon->setEnabled(!s.submitting() && !s.orderPlaced() && !s.outcomeUncertain());

    const double price = s.amountDue();
    const bool covered = s.covered();
    const std::optional<double> balance = s.balance();
    m_balanceValue->setText(balance ? money(*balance) : QStringLiteral("--"));
    static_cast<ThemedLabel*>(m_balanceValue)->setColorRole(covered ? role::of(&AppColors::success) : role::of(&AppColors::textPrimary));
    QString notice;
    if (!s.balanceLoaded())
        notice = l.loadingText();
    else if (!balance)
        notice = l.serverError();
    else if (covered)
        notice = l.balanceSufficient();
    else
        notice = l.insufficientBalancePayMore(PlanFormats::twoDecimals(CheckoutSession::amountToPay(price, *balance)));
    m_balanceNotice->setText(notice);
    static_cast<ThemedLabel*>(m_balanceNotice)->setColorRole(covered ? role::of(&AppColors::success) : role::of(&AppColors::warning));
    static_cast<RoundedBox*>(m_noticeBox)
        ->setFill(covered ? role::atPercent(&AppColors::success, 10) : role::atPercent(&AppColors::warning, 10));

    if (!s.balanceLoaded())
        m_amountLabel->setText(l.loadingText());
    else
        m_amountLabel->setText(covered ? l.balancePayment() : l.stillNeedToPay());
    if (!balance)
        m_amountValue->setText(QStringLiteral("--"));
    else
        m_amountValue->setText(covered ? shortMoney(price) : money(CheckoutSession::amountToPay(price, *balance)));

    switch (s.action()) {
    case CheckoutSession::Action::loading:
        setButtonLabel(m_submit, l.loadingText());
        break;
    case CheckoutSession::Action::openOrders:
        setButtonLabel(m_submit, l.orderHistory());
        break;
    case CheckoutSession::Action::payWithBalance:
        setButtonLabel(m_submit, l.payWithBalance());
        break;
    case CheckoutSession::Action::submit:
        setButtonLabel(m_submit, l.buyNow());
        break;
    }
    m_submit->setSurfaceEnabled(s.actionEnabled());

    m_overlay->setVisible(s.submitting());
    if (s.submitting()) {
        m_overlay->setGeometry(rect());
        m_overlay->raise();
        m_overlayText->setText(statusText);
        static_cast<ThemedLabel*>(m_overlayText)
            ->setColorRole(s.status().isError ? role::of(&AppColors::danger) : role::of(&AppColors::textSecondary));
    }
}

void V2BoardOrderScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_overlay->setGeometry(rect());
}

// --- dialogs ----------------------------------------------------------------------------

Future<std::optional<Json>> V2BoardOrderScreen::showPaymentMethodDialog(const QString& orderId, double amountDue)
{
    Q_UNUSED(orderId);
    const AppLocalizations& l = AppLocalizations::of(this);
    const std::optional<double> balance = m_session->balance();
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("checkout_payment_dialog"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* title = new QHBoxLayout();
    title->setSpacing(10);
    title->addWidget(new IconView(kWarningIcon, 22, role::of(&AppColors::warning), content));
    title->addWidget(new ThemedLabel(l.payment(), role::of(&AppColors::textPrimary), 18, 700, content), 1);
    column->addLayout(title);
    column->addWidget(valueRow(l.currentBalance(), balance ? money(*balance) : QStringLiteral("--"),
        QStringLiteral("checkout_payment_balance"), role::of(&AppColors::textPrimary), content));
    column->addWidget(
        valueRow(l.orderAmount(), money(amountDue), QStringLiteral("checkout_payment_amount"), role::of(&AppColors::textPrimary), content));
    column->addWidget(
        valueRow(l.stillNeedToPay(), balance ? money(CheckoutSession::amountToPay(amountDue, *balance)) : QStringLiteral("--"),
            QStringLiteral("checkout_payment_due"), role::of(&AppColors::warning), content));
    column->addWidget(new ThemedLabel(l.paymentMethod() + QStringLiteral(":"), role::of(&AppColors::textSecondary), 14, 500, content));
    CheckoutSession* session = m_session;
    auto* list = new PaymentMethodList([session] { return session->loadPaymentMethods(); },
        [route](const PaymentMethod& method, int index, QWidget* parent) {
            return paymentMethodRow(
                method, QStringLiteral("checkout_payment_method_%1").arg(index), 4,
                [route, id = method.id] {
                    if (*route)
                        (*route)->close(QString::fromStdString(compactJsonStd(id)));
                },
                parent);
        },
        QStringLiteral("checkout_payment_methods_retry"), content);
    column->addWidget(list);
    auto* cancel = new DialogActionButton(
        l.cancel(),
        [route] {
            if (*route)
                (*route)->close();
        },
        false, false, content);
    cancel->setObjectName(QStringLiteral("checkout_payment_cancel"));
    column->addWidget(cancel);
    const ShownSheet shown = showSheet(this, content, true);
    *route = shown.route;
    Completer<std::optional<Json>> done;
    shown.result.onReady([result = shown.result, done]() mutable {
        const QVariant value = result.hasError() ? QVariant() : result.result();
        if (!value.isValid()) {
            done.complete(std::nullopt);
            return;
        }
        done.complete(parseJson(value.toString().toStdString()));
    });
    return done.future();
}

Future<bool> V2BoardOrderScreen::showAwaitingPaymentDialog()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("checkout_awaiting_dialog"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* circle = new RoundedBox(content);
    circle->setRadius(28);
    circle->setFill(role::atPercent(&AppColors::accent, 14));
    circle->setFixedSize(56, 56);
    auto* circleLayout = new QVBoxLayout(circle);
    circleLayout->addWidget(new IconView(kPaymentIcon, 28, role::of(&AppColors::accent), circle), 0, Qt::AlignCenter);
    column->addWidget(circle, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(l.completePayment(), role::of(&AppColors::textPrimary), 18, 700, content);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* body = new ThemedLabel(l.paymentPageOpenReturn(), role::of(&AppColors::textSecondary), 14, 400, content);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* paid = new DialogActionButton(
        l.iHavePaid(),
        [route] {
            if (*route)
                (*route)->close(true);
        },
        true, false, content);
    paid->setObjectName(QStringLiteral("checkout_awaiting_paid"));
    column->addWidget(paid);
    auto* later = new DialogActionButton(
        l.later(),
        [route] {
            if (*route)
                (*route)->close(false);
        },
        false, false, content);
    later->setObjectName(QStringLiteral("checkout_awaiting_later"));
    column->addWidget(later);
    const ShownSheet shown = showSheet(this, content, true);
    *route = shown.route;
    Completer<bool> done;
    shown.result.onReady([result = shown.result, done]() mutable { done.complete(!result.hasError() && result.result().toBool()); });
    return done.future();
}

Future<void> V2BoardOrderScreen::showPurchaseSuccessDialog()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("checkout_success_dialog"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* circle = new RoundedBox(content);
    circle->setRadius(28);
    circle->setFill(role::atPercent(&AppColors::success, 14));
    circle->setFixedSize(56, 56);
    auto* circleLayout = new QVBoxLayout(circle);
    circleLayout->addWidget(new IconView(kSuccessIcon, 28, role::of(&AppColors::success), circle), 0, Qt::AlignCenter);
    column->addWidget(circle, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(l.paymentSuccessfulExclaim(), role::of(&AppColors::textPrimary), 18, 700, content);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* message = new ThemedLabel(l.paymentSuccessPlanActive(), role::of(&AppColors::textSecondary), 14, 400, content);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    column->addWidget(message);
    auto* close = new DialogActionButton(
        l.confirm(),
        [route] {
            if (*route)
                (*route)->close();
        },
        true, false, content);
    close->setObjectName(QStringLiteral("checkout_success_close"));
    static_cast<RoundedBox*>(close->child())->setFill(role::of(&AppColors::success));
    column->addWidget(close);
    const ShownSheet shown = showSheet(this, content, true);
    *route = shown.route;
    Completer<void> done;
    shown.result.onReady([done]() mutable { done.complete(); });
    return done.future();
}
