/*
 * Builds a card that sums up the airport's default rule groups and unfolds to one row per group.
 * The constructor makes the header and all rows from the inputs; afterwards setExpanded only shows
 * or hides the finished body. A row has a tappable information part and separate copy and switch
 * controls, and these report to the owner through onOpen, onCopy and onToggle. The card changes no
 * group itself. Category text, icon, counts and keys come from small helpers, so the summary and
 * the rows count rules in the same way.
 */
#include "app/pages/rules/list/airport_default_rules_card.h"

#include "app/presenters/rules/rule_list_formats.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFrame>
#include <QPushButton>
#include <QResizeEvent>

namespace {

int ruleCount(const RuleSubscription& g)
{
    // The local count wins when there is one, even if it is 0; the group's other count is used
    // only when the local one is absent. ruleSize follows the same order.
    return g.localEntryCount.value_or(g.entryCount);
}

int ruleSize(const RuleSubscription& g)
{
    return g.localSizeBytes.value_or(g.sizeBytes);
}

} // namespace

char32_t AirportDefaultRulesCard::categoryIcon(const RuleSubscription& g)
{
    // Case and outer spaces do not matter: " Block " becomes "block" and gets the close icon. A
    // missing or unknown category gets the general routing icon; unlike the label, the icon does
    // not look at the default action.
    const QString c = g.category.value_or(QString()).trimmed().toLower();
    if (c == QLatin1String("block") || c == QLatin1String("reject"))
        return AppIcon::close;
    if (c == QLatin1String("direct"))
        return AppIcon::arrowForward;
    if (c == QLatin1String("proxy"))
        return AppIcon::node;
    if (c == QLatin1String("cn_direct"))
        return AppIcon::pin;
    if (c == QLatin1String("private_ip"))
        return AppIcon::lock;
    return AppIcon::routingRules;
}

namespace {

// Information part beside the controls from 500 pixels on, the controls below it when narrower.
class AdaptiveRow : public QWidget {
public:
    explicit AdaptiveRow(QWidget* parent)
        : QWidget(parent)
    {
        m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
        m_layout->setContentsMargins(14, 10, 14, 10);
        m_layout->setSpacing(10);
    }
    QBoxLayout* box() const { return m_layout; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The row's own width decides, not the window's: at 500 the controls stand beside the
        // text, at 499 below it.
        m_layout->setDirection(event->size().width() >= 500 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    }

private:
    QBoxLayout* m_layout;
};

} // namespace

QString AirportDefaultRulesCard::groupKey(const RuleSubscription& group)
{
    // The same key names the row's widgets and is looked up in copyingKeys, so the owner has to
    // fill that set with keys made by this function.
    return defaultGroupIdOf(group);
}

QString AirportDefaultRulesCard::categoryLabel(const RuleSubscription& group, const AppLocalizations& t)
{
    // A known category decides the label. Otherwise the group's default action does: an empty
    // category with the reject action gives the block label. A new category needs a branch here
    // and one in categoryIcon.
    const QString c = group.category.value_or(QString()).trimmed().toLower();
    if (c == QLatin1String("direct"))
        return t.ruleCategoryDirect();
    if (c == QLatin1String("block") || c == QLatin1String("reject"))
        return t.ruleCategoryBlock();
    if (c == QLatin1String("proxy"))
        return t.ruleCategoryProxy();
    if (c == QLatin1String("cn_direct"))
        return t.ruleCategoryCnDirect();
    if (c == QLatin1String("private_ip"))
        return t.ruleCategoryPrivateIp();
    switch (group.defaultAction) {
    case RuleSubscriptionAction::proxy:
        return t.ruleCategoryProxy();
    case RuleSubscriptionAction::reject:
        return t.ruleCategoryBlock();
    // Leaves the switch for the return below, which also serves a value outside the listed
    // actions.
    case RuleSubscriptionAction::direct:
        break;
    }
    return t.ruleCategoryDirect();
}

QString AirportDefaultRulesCard::summaryText(const RuleSubscriptionList& groups, const AppLocalizations& t)
{
    // Wider than the int counts it adds up, so many large groups do not overflow the sum.
    qint64 total = 0;
    int enabled = 0;
    for (const RuleSubscription& g : groups) {
        total += ruleCount(g);
        enabled += g.enabled ? 1 : 0;
    }
    // The test for zero comes first, so an empty list reads as all disabled although 0 also equals
    // its size. With 3 groups, 0 enabled gives all disabled, 3 all enabled, and 1 or 2 partly
    // enabled.
    const QString status = enabled == 0 ? t.ruleGroupsAllDisabled()
        : enabled == groups.size()      ? t.ruleGroupsAllEnabled()
                                        : t.ruleGroupsPartlyEnabled();
    return t.airportDefaultRulesSummary(QString::number(groups.size()), formatThousands(total), status);
}

AirportDefaultRulesCard::AirportDefaultRulesCard(Inputs inputs, QWidget* parent)
    : RuleCard(new QWidget, 0, 12, parent)
    , m_inputs(std::move(inputs))
{
    setObjectName(QStringLiteral("airport_default_rules_card"));
    QWidget* content = child();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const AppLocalizations& t = AppLocalizations::of(this);
    const QString title = t.airportDefaultRules();

    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 12, 14, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ThemedLabel(title, role::of(&AppColors::textPrimary), 15, 700, header));
    auto* summary = new ThemedLabel(summaryText(m_inputs.groups, t), role::of(&AppColors::textSecondary), 12, 400, header);
    summary->setObjectName(QStringLiteral("airport_default_rules_summary"));
    summary->setWordWrap(true);
    // Room for two lines and 2 spare pixels: a line spacing of 15 gives 15 * 2 + 2 = 32. A longer
    // wrapped summary cannot make the header grow.
    summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(summary);
    headerRow->addLayout(texts, 1);
    m_chevron = new IconView(AppIcon::expandMore, 20, role::of(&AppColors::textSecondary), header);
    headerRow->addWidget(m_chevron);
    // The tap callback holds a guarded pointer, so a tap that arrives after the card is destroyed
    // does nothing.
    QPointer<AirportDefaultRulesCard> self(this);
    TapSurface::Options expand;
    expand.onTap = [self] {
        if (self)
            self->setExpanded(!self->m_expanded);
    };
    expand.semanticLabel = title;
    expand.cornerRadius = 12;
    auto* expansion = new TapSurface(header, expand, content);
    expansion->setObjectName(QStringLiteral("airport_default_rules_expansion"));
    expansion->setAccessibleName(title);
    column->addWidget(expansion);

    m_body = new QWidget(content);
    m_body->setObjectName(QStringLiteral("airport_default_rules_body"));
    auto* rows = new QVBoxLayout(m_body);
    rows->setContentsMargins(0, 0, 0, 8);
    rows->setSpacing(0);
    // An empty list still gets a body with a note, so unfolding the card shows something.
    if (m_inputs.groups.isEmpty()) {
        auto* none = new ThemedLabel(t.noAirportDefaultGroups(), role::of(&AppColors::textMuted), 13, 400, m_body);
        none->setObjectName(QStringLiteral("airport_default_rules_empty"));
        none->setContentsMargins(14, 4, 14, 8);
        rows->addWidget(none);
    }
    for (qsizetype i = 0; i < m_inputs.groups.size(); ++i) {
        // Lines stand between rows only: three groups get two, one group none.
        if (i > 0) {
            // A hairline in the theme's border colour, inset on both sides.
            auto* divider = new RoundedBox(m_body);
            divider->setFill(role::of(&AppColors::border));
            divider->setFixedHeight(1);
            auto* inset = new QHBoxLayout;
            inset->setContentsMargins(14, 0, 14, 0);
            inset->addWidget(divider);
            rows->addLayout(inset);
        }
        rows->addWidget(buildRow(m_inputs.groups.at(i), m_body));
    }
    column->addWidget(m_body);
    // Collapsed at first; the rows stay alive while hidden.
    m_body->setVisible(false);
}

void AirportDefaultRulesCard::setExpanded(bool expanded)
{
    // The flag, the body and the arrow change together here. The tap handler derives the next
    // state from the flag, so changing the body's visibility elsewhere would put them out of step.
    m_expanded = expanded;
    m_body->setVisible(expanded);
    m_chevron->setCodePoint(expanded ? AppIcon::expandLess : AppIcon::expandMore);
}

QWidget* AirportDefaultRulesCard::buildRow(const RuleSubscription& group, QWidget* parent)
{
    const AppLocalizations& t = AppLocalizations::of(this);
    // The object names of the row's parts are this key plus a suffix such as _copy or _switch,
    // which keeps them distinct between groups with different keys.
    const QString key = QStringLiteral("airport_default_group_") + groupKey(group);
    // A nameless group gets the substitute text in the title and in the accessible names of the
    // row and its switch.
    const QString name = group.name.isEmpty() ? t.unnamedRuleGroup() : group.name;
    auto* row = new AdaptiveRow(parent);
    row->setObjectName(key);

    auto* info = new QWidget;
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(0, 0, 0, 0);
    infoRow->setSpacing(10);
    infoRow->addWidget(new IconView(categoryIcon(group), 20, role::of(&AppColors::accent), info), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* title = new ThemedLabel(name, role::of(&AppColors::textPrimary), 14, 700, info);
    title->setObjectName(key + QStringLiteral("_name"));
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    auto* chip = new ThemedLabel(categoryLabel(group, t), role::of(&AppColors::accent), 11, 600, info);
    chip->setObjectName(key + QStringLiteral("_category"));
    titleRow->addWidget(chip);
    texts->addLayout(titleRow);
    // A description made only of spaces counts as none and leaves no empty line in the row.
    const QString description = group.description.value_or(QString()).trimmed();
    if (!description.isEmpty()) {
        auto* d = new ThemedLabel(description, role::of(&AppColors::textSecondary), 12, 400, info);
        d->setWordWrap(true);
        d->setMaximumHeight(d->fontMetrics().lineSpacing() * 2 + 2);
        texts->addWidget(d);
    }
    auto* count = new ThemedLabel(t.ruleGroupCountAndSize(formatThousands(ruleCount(group)), formatGroupSize(ruleSize(group))),
        role::of(&AppColors::textMuted), 12, 400, info);
    count->setObjectName(key + QStringLiteral("_count"));
    texts->addWidget(count);
    infoRow->addLayout(texts, 1);

    // The handlers outlive this call, so they capture copies of the group and of the callback
    // instead of the reference parameter. They report the group as it was when the row was built.
    const RuleSubscription g = group;
    auto onOpen = m_inputs.onOpen;
    TapSurface::Options openOptions;
    openOptions.onTap = [onOpen, g] {
        if (onOpen)
            onOpen(g);
    };
    openOptions.semanticLabel = t.openNamed(name);
    // Only the information part is wrapped in the tap surface. The controls are added to the row
    // beside it, so using the button or the switch does not also open the group.
    auto* details = new TapSurface(info, openOptions, row);
    details->setObjectName(key + QStringLiteral("_details"));
    details->setAccessibleName(t.openNamed(name));
    row->box()->addWidget(details, 1);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addStretch(1);
    // While the owner lists this group as being copied, the button is disabled and reads as busy,
    // and a ring stands before it. This prevents a second copy from the same row.
    const bool copying = m_inputs.copyingKeys.contains(groupKey(group));
    auto* copy = new QPushButton(copying ? t.copyingEllipsis() : t.copyAndEdit(), row);
    copy->setObjectName(key + QStringLiteral("_copy"));
    copy->setEnabled(!copying);
    // Its own look: the card also stands outside pages that dress their buttons.
    applyButtonLook(copy, ButtonLook::text);
    if (copying) {
        auto* spinner = new ProgressRing(role::of(&AppColors::accent), 2.0, row);
        spinner->setFixedSize(14, 14);
        spinner->setObjectName(key + QStringLiteral("_copy_progress"));
        controls->addWidget(spinner);
    }
    auto onCopy = m_inputs.onCopy;
    connect(copy, &QPushButton::clicked, this, [onCopy, g] {
        if (onCopy)
            onCopy(g);
    });
    controls->addWidget(copy);
    auto* toggle = new AppSwitch(row);
    toggle->setObjectName(key + QStringLiteral("_switch"));
    toggle->setAccessibleName(t.enableNamed(name));
    // Set before the signal is connected below, so that showing the group's current state is not
    // reported as a toggle by the user.
    toggle->setChecked(group.enabled);
    // A missing toggleable value counts as allowed, but a group from an unknown source stays
    // locked whatever that value says.
    toggle->setEnabled(group.source != RuleSubscriptionSource::unknown && group.toggleable.value_or(true));
    auto onToggle = m_inputs.onToggle;
    // The switch has already moved when this runs. The captured group still has its old enabled
    // value, so the owner has to take the new state from the second argument.
    connect(toggle, &QCheckBox::toggled, this, [onToggle, g](bool on) {
        if (onToggle)
            onToggle(g, on);
    });
    controls->addWidget(toggle);
    row->box()->addLayout(controls);
    return row;
}
