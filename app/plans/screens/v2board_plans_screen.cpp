#include "app/plans/screens/v2board_plans_screen.h"

#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/plans/plan_formats.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/purchase_periods.h"
#include "app/plans/screens/plan_texts.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/transport/encrypted_http_errors.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr char32_t kV2boardPlansScreenPlanIcon = 0xE8F8; // card_membership
constexpr char32_t kCurrentPlanIcon = 0xE838; // star
constexpr char32_t kFeatureIcon = 0xE86C; // check_circle
constexpr char32_t kV2boardPlansScreenEmptyIcon = 0xEF27;

QString loadErrorMessage(const QWidget* context, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.message();
    } catch (const EncryptedHttpException& e) {
        return e.message();
    } catch (...) {
    }
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    return PlanTexts::loadError(context, PlanFormats::networkErrorRole(text, PlanFormats::LoadErrorRole::timeout));
}

// One plan's card: header, feature lines, and the price row with the buy marker.
class PlanCard : public TapSurface {
public:
    PlanCard(const Plan& plan, bool current, const QStringList& features, int index, std::function<void()> onTap, QWidget* parent)
        : TapSurface(build(plan, current, features, index), options(plan, std::move(onTap), parentWidget(parent)), parent)
    {
        setObjectName(QStringLiteral("plan_store_card_%1").arg(index));
        setToolTip(plan.name);
    }

private:
    static QWidget* parentWidget(QWidget* p) { return p; }

    static Options options(const Plan& plan, std::function<void()> onTap, QWidget* context)
    {
        Options o;
        o.onTap = std::move(onTap);
        const HeadlinePrice headline = headlinePrice(plan);
        o.semanticLabel = plan.name + QStringLiteral(", ¥") + PlanFormats::twoDecimals(double(headline.cents) / 100.0)
            + QStringLiteral(" / ") + PlanTexts::unitLabel(context, headline.period);
        o.cornerRadius = 18;
        return o;
    }

    static QWidget* build(const Plan& plan, bool current, const QStringList& features, int index)
    {
        auto* box = new RoundedBox();
        box->setRadius(18);
        box->setFill(role::of(&AppColors::surface));
        box->setBorder(current ? role::of(&AppColors::accent) : role::of(&AppColors::border), current ? 1.25 : 1.0);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(18, 18, 18, 16);
        column->setSpacing(10);

        auto* header = new QHBoxLayout();
        header->setSpacing(10);
        auto* iconBox = new RoundedBox(box);
        iconBox->setRadius(10);
        iconBox->setFill(current ? role::atPercent(&AppColors::accent, 16) : role::atPercent(&AppColors::textSecondary, 10));
        iconBox->setFixedSize(36, 36);
        auto* iconLayout = new QHBoxLayout(iconBox);
        iconLayout->setContentsMargins(6, 6, 6, 6);
        iconLayout->addWidget(new IconView(current ? kCurrentPlanIcon : kV2boardPlansScreenPlanIcon, 22,
            current ? role::of(&AppColors::accent) : role::of(&AppColors::textSecondary), iconBox));
        header->addWidget(iconBox, 0, Qt::AlignTop);
        auto* name = new ThemedLabel(plan.name, role::of(&AppColors::textPrimary), 16, 700, box);
        name->setObjectName(QStringLiteral("plan_store_name_%1").arg(index));
        name->setWordWrap(true);
        name->setMaximumHeight(4 * 22);
        header->addWidget(name, 1);
        if (plan.transfer_enable > 0) {
            auto* pill = new RoundedBox(box);
            pill->setRadius(10);
            pill->setBorder(role::of(&AppColors::border));
            auto* pillLayout = new QHBoxLayout(pill);
            pillLayout->setContentsMargins(8, 3, 8, 3);
            auto* transfer
                = new ThemedLabel(PlanFormats::transferText(plan.transfer_enable), role::of(&AppColors::textSecondary), 12, 500, pill);
            transfer->setObjectName(QStringLiteral("plan_store_transfer_%1").arg(index));
            pillLayout->addWidget(transfer);
            header->addWidget(pill, 0, Qt::AlignTop);
        }
        column->addLayout(header);

        auto* featureHolder = new QWidget(box);
        auto* featureColumn = new QVBoxLayout(featureHolder);
        featureColumn->setContentsMargins(0, 0, 0, 0);
        featureColumn->setSpacing(6);
        for (const QString& line : features) {
            auto* row = new QHBoxLayout();
            row->setSpacing(8);
            row->addWidget(
                new IconView(kFeatureIcon, 16, current ? role::of(&AppColors::accent) : role::of(&AppColors::textMuted), featureHolder));
            auto* text = new ThemedLabel(line, role::of(&AppColors::textSecondary), 13, 400, featureHolder);
            text->setWordWrap(false);
            row->addWidget(text, 1);
            featureColumn->addLayout(row);
        }
        featureColumn->addStretch(1);
        featureHolder->setMinimumHeight(0);
        column->addWidget(featureHolder, 1);

        const HeadlinePrice headline = headlinePrice(plan);
        auto* bottom = new QHBoxLayout();
        bottom->setSpacing(8);
        auto* price = new ThemedLabel(
            QStringLiteral("¥") + PlanFormats::priceText(headline.cents), role::of(&AppColors::textPrimary), 24, 700, box);
        price->setObjectName(QStringLiteral("plan_store_price_%1").arg(index));
        bottom->addWidget(price, 0, Qt::AlignBottom);
        auto* unit = new ThemedLabel(
            QStringLiteral(" / ") + PlanTexts::unitLabel(box, headline.period), role::of(&AppColors::textSecondary), 13, 400, box);
        unit->setObjectName(QStringLiteral("plan_store_period_%1").arg(index));
        unit->setWordWrap(true);
        unit->setMaximumHeight(2 * 18);
        bottom->addWidget(unit, 1, Qt::AlignBottom);
        auto* buy = new RoundedBox(box);
        buy->setObjectName(QStringLiteral("plan_store_buy_%1").arg(index));
        buy->setRadius(12);
        if (current) {
            buy->setFill(role::of(&AppColors::accent));
        } else {
            buy->setBorder(role::of(&AppColors::accent));
        }
        auto* buyLayout = new QHBoxLayout(buy);
        buyLayout->setContentsMargins(14, 7, 14, 7);
        buyLayout->addWidget(new ThemedLabel(
            AppLocalizations::of(box).buyNow(), current ? role::fixed(0xFFFFFFFF) : role::of(&AppColors::accent), 13, 600, buy));
        bottom->addWidget(buy, 0, Qt::AlignBottom);
        column->addLayout(bottom);
        return box;
    }
};

} // namespace

// --- the grid ---------------------------------------------------------------------------

PlanGrid::PlanGrid(PlanListModel* model, std::optional<qint64> currentPlanId, std::function<void(const Plan&)> onSelect, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_current(currentPlanId)
    , m_onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("plan_store_list"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(m_model, &QAbstractItemModel::modelReset, this, &PlanGrid::rebuild);
    rebuild();
}

int PlanGrid::maxFeatureLines() const
{
    int most = 0;
    for (int count : m_featureCounts)
        most = std::max(most, count);
    return most;
}

void PlanGrid::rebuild()
{
    qDeleteAll(m_cards);
    m_cards.clear();
    m_featureCounts.clear();
    const AppLocalizations& l = AppLocalizations::of(this);
    const QList<Plan>& plans = m_model->plans();
    for (int i = 0; i < plans.size(); ++i) {
        const Plan plan = plans.at(i);
        const QStringList features = PlanFormats::planCardFeatures(plan, l.daysSuffix(), l.devicesSuffix(), l.speedLimit());
        m_featureCounts.append(int(features.size()));
        const bool current = m_current && *m_current == plan.id;
        std::function<void(const Plan&)> onSelect = m_onSelect;
        auto* card = new PlanCard(
            plan, current, features, i + 1,
            [onSelect, plan] {
                if (onSelect)
                    onSelect(plan);
            },
            this);
        card->show();
        m_cards.append(card);
    }
    place();
    updateGeometry();
}

int PlanGrid::heightForWidth(int width) const
{
    const int columns = PlanFormats::planStoreColumns(width);
    const int spacing = PlanFormats::planStoreSpacing(width);
    const int height = PlanFormats::planStoreCardHeight(columns, maxFeatureLines());
    const int rows = (int(m_cards.size()) + columns - 1) / columns;
    return rows == 0 ? 0 : rows * height + (rows - 1) * spacing;
}

QSize PlanGrid::sizeHint() const
{
    const int w = width() > 0 ? width() : 600;
    return QSize(w, heightForWidth(w));
}

void PlanGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void PlanGrid::place()
{
    const int w = width();
    m_columns = PlanFormats::planStoreColumns(w);
    const int spacing = PlanFormats::planStoreSpacing(w);
    m_cardHeight = PlanFormats::planStoreCardHeight(m_columns, maxFeatureLines());
    const int cardWidth = std::max(0, (w - spacing * (m_columns - 1)) / m_columns);
    for (int i = 0; i < m_cards.size(); ++i) {
        const int row = i / m_columns;
        const int column = i % m_columns;
        int x = column * (cardWidth + spacing);
        if (layoutDirection() == Qt::RightToLeft)
            x = w - x - cardWidth;
        m_cards.at(i)->setGeometry(x, row * (m_cardHeight + spacing), cardWidth, m_cardHeight);
    }
    const int rows = (int(m_cards.size()) + m_columns - 1) / m_columns;
    const int height = rows == 0 ? 0 : rows * m_cardHeight + (rows - 1) * spacing;
    if (minimumHeight() != height)
        setMinimumHeight(height);
}

// --- the screen -------------------------------------------------------------------------

V2BoardPlansScreen::V2BoardPlansScreen(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("plan_store"));
    // One view shown at a time; a hidden view takes no room, so the embedded grid's height
    // is the screen's.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_loadingView = new QWidget(this);
    m_loadingView->setObjectName(QStringLiteral("plan_store_loading"));
    auto* loadingLayout = new QVBoxLayout(m_loadingView);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, m_loadingView);
    ring->setFixedSize(32, 32);
    loadingLayout->addWidget(ring, 0, Qt::AlignCenter);
    if (m_in.embedded)
        m_loadingView->setMinimumHeight(120);
    stack->addWidget(m_loadingView);

    m_emptyView = new QWidget(this);
    m_emptyView->setObjectName(QStringLiteral("plan_store_empty"));
    auto* emptyLayout = new QVBoxLayout(m_emptyView);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(
        new IconView(kV2boardPlansScreenEmptyIcon, 56, role::of(&AppColors::textMuted), m_emptyView), 0, Qt::AlignHCenter);
    auto* emptyText
        = new ThemedLabel(AppLocalizations::of(parent).noPlansAvailable(), role::of(&AppColors::textMuted), 14, 500, m_emptyView);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    if (m_in.embedded)
        m_emptyView->setMinimumHeight(160);
    stack->addWidget(m_emptyView);

    m_errorHolder = new QWidget(this);
    auto* errorLayout = new QVBoxLayout(m_errorHolder);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_errorHolder);

    m_grid = new PlanGrid(&m_model, m_in.currentPlanId, m_in.onSelectPlan);
    if (m_in.embedded) {
        m_gridHolder = m_grid;
        m_grid->setParent(this);
    } else {
        // The sub-page scrolls on its own, with a refresh action in place of pull-to-refresh.
        m_gridHolder = new QWidget(this);
        auto* holderLayout = new QVBoxLayout(m_gridHolder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(m_gridHolder);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->viewport()->setAutoFillBackground(false);
        auto* inner = new QWidget();
        inner->setAutoFillBackground(false);
        auto* innerLayout = new QVBoxLayout(inner);
        const int margin = isCompactWidth(parent) ? 16 : 24;
        innerLayout->setContentsMargins(margin, margin, margin, margin);
        innerLayout->setSpacing(12);
        auto* refresh = new DialogActionButton(
            AppLocalizations::of(parent).refresh(), [this] { load(); }, false, false, inner);
        refresh->setObjectName(QStringLiteral("plan_store_refresh"));
        refresh->setMaximumWidth(160);
        innerLayout->addWidget(refresh, 0, Qt::AlignRight);
        innerLayout->addWidget(m_grid);
        innerLayout->addStretch(1);
        scroll->setWidget(inner);
        holderLayout->addWidget(scroll);
    }
    stack->addWidget(m_gridHolder);
    load();
}

V2BoardPlansScreen::~V2BoardPlansScreen()
{
    *m_alive = false;
}

void V2BoardPlansScreen::setHostData(std::optional<QList<Plan>> plans, bool plansLoaded, bool plansFailed)
{
    const bool changedList = plans.has_value() != m_in.plans.has_value() || (plans && m_in.plans && *plans != *m_in.plans);
    const bool changedLoaded = plansLoaded != m_in.plansLoaded;
    m_in.plans = std::move(plans);
    m_in.plansLoaded = plansLoaded;
    m_in.plansFailed = plansFailed;
    if (!m_in.selfLoad && (changedList || changedLoaded))
        load();
    else
        show_();
}

void V2BoardPlansScreen::load()
{
    if (!m_in.selfLoad) {
        m_model.setPlans(m_in.plans.value_or(QList<Plan>()));
        m_loading = !m_in.plansLoaded;
        m_errorText.reset();
        show_();
        return;
    }
    spawn(selfLoad(), QStringLiteral("plan store load"));
}

QCoro::Task<void> V2BoardPlansScreen::selfLoad()
{
    const auto alive = m_alive;
    m_loading = true;
    m_errorText.reset();
    show_();
    PlanOrderApi& api = m_in.api ? *m_in.api : PlanOrderApi::instance();
    try {
        QCoro::Task<Json> request = api.planList();
        const Json items = co_await std::move(request);
        if (!*alive)
            co_return;
        QList<Plan> plans;
        for (const Json& item : items) {
            try {
                plans.append(Plan::fromJson(item));
            } catch (const ApiFormatError&) {
                plans.append(planFromJsonFallback(item));
            }
        }
        m_model.setPlans(plans);
        m_loading = false;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        appLog(QStringLiteral("[V2BoardPlansScreen] Load error: ") + redactedErrorText(error));
        m_loading = false;
        m_errorText = withTraceId(error, QStringLiteral("plan-list"), loadErrorMessage(this, error), PlanTexts::traceLabel(this));
    }
    show_();
}

void V2BoardPlansScreen::retry()
{
    if (m_in.onRetry)
        m_in.onRetry();
    else
        load();
}

void V2BoardPlansScreen::showOnly(QWidget* view)
{
    for (QWidget* each : { m_loadingView, m_emptyView, m_errorHolder, m_gridHolder })
        each->setVisible(each == view);
}

void V2BoardPlansScreen::show_()
{
    const bool failed = (!m_in.selfLoad && m_in.plansFailed) || (!m_loading && m_errorText);
    if (failed) {
        for (QWidget* old : m_errorHolder->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            old->deleteLater();
        const QString message = m_errorText.value_or(AppLocalizations::of(this).requestTimedOut());
        auto* panel = StatePanel::error(
            message, AppLocalizations::of(this).retry(), [this] { retry(); }, QStringLiteral("plan_store_retry_button"), m_errorHolder);
        panel->setObjectName(QStringLiteral("plan_store_error_state"));
        if (m_in.embedded)
            panel->setMinimumHeight(260);
        m_errorHolder->layout()->addWidget(panel);
        showOnly(m_errorHolder);
    } else if (m_loading) {
        showOnly(m_loadingView);
    } else if (m_model.rowCount() == 0) {
        showOnly(m_emptyView);
    } else {
        showOnly(m_gridHolder);
    }
    updateGeometry();
}
