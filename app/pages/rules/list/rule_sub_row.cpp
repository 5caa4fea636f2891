/*
 * Builds one row of the rules list from a subscription and passes what the user does on to
 * callbacks. The constructor lays out the whole row once from the inputs it takes over, and no
 * method here refreshes the widgets later, so a changed subscription needs a new row. The static
 * functions supply the subtitle and statistics texts from the subscription alone. The drag handle
 * accepts its own mouse presses, which keeps a drag from also reaching the row's release handler,
 * where a plain click opens the subscription.
 */
#include "app/pages/rules/list/rule_sub_row.h"

#include "app/pages/rules/list/airport_default_rules_card.h"
#include "app/pages/rules/texts/rule_texts.h"
#include "app/presenters/rules/rule_list_formats.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QCheckBox>
#include <QColor>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The grip a row is dragged by; it reports where the pointer is while the button is down.
class DragHandle : public QLabel {
public:
    // Either callback may be empty; both are tested before they are called.
    DragHandle(std::function<void(int)> onMove, std::function<void(int)> onEnd, QWidget* parent)
        : QLabel(QStringLiteral("≡"), parent)
        , m_onMove(std::move(onMove))
        , m_onEnd(std::move(onEnd))
    {
        setCursor(Qt::OpenHandCursor);
        setFixedWidth(22);
        setAlignment(Qt::AlignCenter);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // Only a left press starts a drag. The later handlers rely on this flag rather than on the
        // button.
        m_dragging = event->button() == Qt::LeftButton;
        // An accepted press stays with the handle: Qt sends it the following moves and the release
        // even when the pointer has left it, and the row underneath does not see the press.
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // Mouse tracking is off, so moves arrive only while some button is down; the flag leaves
        // out drags with the other buttons. Global positions stay comparable even if the row
        // itself shifts under the pointer.
        if (m_dragging && m_onMove)
            m_onMove(int(event->globalPosition().y()));
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (!m_dragging)
            return;
        // Cleared before the callback runs, so whatever the callback sets off finds the handle
        // idle.
        m_dragging = false;
        event->accept();
        if (m_onEnd)
            m_onEnd(int(event->globalPosition().y()));
    }

private:
    std::function<void(int)> m_onMove;
    std::function<void(int)> m_onEnd;
    bool m_dragging = false;
};

} // namespace

// The id prefix alone decides, and case counts: "local-file-7" is such a group, "Local-file-7" is
// not.
bool RuleSubRow::isLocalFileGroup(const RuleSubscription& s)
{
    return s.id.startsWith(QStringLiteral("local-file-"));
}

// The order of the checks is the priority: a local file group shows its sync state even if it also
// has a URL, and an airport default shows its description before any URL is looked at.
QString RuleSubRow::subtitleOf(const RuleSubscription& s, const std::optional<LocalRuleDraftSyncState>& syncState)
{
    if (isLocalFileGroup(s)) {
        // An absent state counts as syncing, so only an explicit cloudUnsupported gives the other
        // text.
        if (syncState.value_or(LocalRuleDraftSyncState::syncing) == LocalRuleDraftSyncState::cloudUnsupported)
            return AppLocalizations::of().localRulesCloudUnsupported();
        return AppLocalizations::of().localRulesSyncing();
    }
    if (s.source == RuleSubscriptionSource::airportDefault) {
        // Absent and empty descriptions are treated alike here and give the general group text.
        const QString d = s.description.value_or(QString());
        return d.isEmpty() ? AppLocalizations::of().airportDefaultRuleGroup() : d;
    }
    if (!s.url.isEmpty())
        return s.url;
    // Only an absent description gets the fallback. One that is present but empty is returned
    // empty, and the constructor then adds no subtitle label.
    if (!s.description)
        return AppLocalizations::of().localRules();
    return *s.description;
}

// The local numbers win where they are known. With 120 local and 150 cloud entries the line starts
// with 120 and adds the cloud count of 150; with 150 and 150, or without a local count, the cloud
// part is left out.
QString RuleSubRow::statisticsOf(const RuleSubscription& s)
{
    const int count = s.localEntryCount.value_or(s.entryCount);
    const AppLocalizations& t = AppLocalizations::of();
    QString text = t.ruleEntryCount(formatCompactCount(count));
    if (s.localEntryCount && *s.localEntryCount != s.entryCount)
        text += t.ruleCloudEntryCount(formatCompactCount(s.entryCount));
    text += QStringLiteral(" · ") + formatRuleSize(s.localSizeBytes.value_or(s.sizeBytes));
    if (s.source == RuleSubscriptionSource::airportDefault)
        text += t.airportDefaultSuffix();
    return text;
}

RuleSubRow::RuleSubRow(Inputs inputs, QWidget* parent)
    : RuleCard(new QWidget, 10, 12, parent)
    , m_inputs(std::move(inputs))
{
    // Refers to the member, because the parameter has already been moved from.
    const RuleSubscription& s = m_inputs.subscription;
    const QString key = QStringLiteral("sub-") + s.id;
    const bool isDefault = s.source == RuleSubscriptionSource::airportDefault;
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(child());
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    // Plain widgets take the theme's muted text colour, read once: the page rebuilds often.
    const QString muted = QStringLiteral("color: %1;").arg(QColor(AppColors::of(parent).textMuted).name());
    auto* handle = new DragHandle(m_inputs.onDragMove, m_inputs.onDragEnd, child());
    handle->setObjectName(key + QStringLiteral("-handle"));
    handle->setStyleSheet(muted + QStringLiteral(" font-size: 18px;"));
    row->addWidget(handle);
    if (isDefault)
        row->addWidget(new IconView(AirportDefaultRulesCard::categoryIcon(s), 20, role::of(&AppColors::accent), child()));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    auto* title = new ThemedLabel(
        s.name.isEmpty() ? AppLocalizations::of(this).unnamedInParentheses() : s.name, role::of(&AppColors::textPrimary), 14, 700, child());
    title->setObjectName(key + QStringLiteral("-title"));
    // Names are data: with Qt's automatic format, a name that looks like markup would be rendered
    // as rich text.
    title->setTextFormat(Qt::PlainText);
    titleRow->addWidget(title);
    if (s.truncated) {
        auto* warning = new IconView(AppIcon::warning, 16, role::of(&AppColors::warning), child());
        warning->setObjectName(key + QStringLiteral("-truncated"));
        titleRow->addWidget(warning);
    }
    if (m_inputs.refreshed) {
        auto* mark = new IconView(AppIcon::checkCircle, 16, role::of(&AppColors::accent), child());
        mark->setObjectName(key + QStringLiteral("-refreshed"));
        titleRow->addWidget(mark);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);

    const QString subtitle = subtitleOf(s, m_inputs.syncState);
    if (!subtitle.isEmpty()) {
        auto* sub = new ThemedLabel(subtitle, role::of(&AppColors::textSecondary), 12, 400, child());
        sub->setObjectName(key + QStringLiteral("-subtitle"));
        sub->setTextFormat(Qt::PlainText);
        sub->setWordWrap(true);
        // Caps the wrapped text at about two lines: a line spacing of 15 gives 15 * 2 + 2 = 32
        // pixels. Longer text is cut off.
        sub->setMaximumHeight(sub->fontMetrics().lineSpacing() * 2 + 2);
        if (!isDefault)
            sub->setFont(QFont(QStringLiteral("monospace"), sub->font().pointSize()));
        texts->addWidget(sub);
    }
    auto* stats = new ThemedLabel(statisticsOf(s), role::of(&AppColors::textMuted), 12, 400, child());
    stats->setObjectName(key + QStringLiteral("-stats"));
    texts->addWidget(stats);
    // lastError has priority and localStatus is only the fallback. A lastError that is present but
    // empty still hides the status, and the check below then adds no error line.
    const std::optional<QString> error = s.lastError ? s.lastError
        : s.localStatus ? std::optional<QString>(ruleLocalStatusText(AppLocalizations::of(this), *s.localStatus))
                        : std::nullopt;
    if (error && !error->isEmpty()) {
        auto* errorRow = new QHBoxLayout;
        errorRow->setSpacing(4);
        errorRow->addWidget(new IconView(AppIcon::errorOutline, 14, role::of(&AppColors::danger), child()), 0, Qt::AlignTop);
        auto* text = new ThemedLabel(*error, role::of(&AppColors::danger), 12, 400, child());
        text->setObjectName(key + QStringLiteral("-error"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        errorRow->addWidget(text, 1);
        texts->addLayout(errorRow);
    }
    row->addLayout(texts, 1);

    // While a copy is running the button stays in place, disabled and reworded, with a spinner
    // before it, so a second copy can't be started from this row.
    if (isDefault && s.canCopy()) {
        if (m_inputs.copying) {
            auto* spinner = new ProgressRing(role::of(&AppColors::accent), 2.0, child());
            spinner->setFixedSize(14, 14);
            row->addWidget(spinner);
        }
        auto* copy = new QPushButton(
            m_inputs.copying ? AppLocalizations::of(this).copyingEllipsis() : AppLocalizations::of(this).copyAndEdit(), child());
        copy->setObjectName(key + QStringLiteral("-copy"));
        copy->setEnabled(!m_inputs.copying);
        // The lambda holds its own copy of the callback and does not read the row's inputs when
        // clicked.
        connect(copy, &QPushButton::clicked, this, [onCopy = m_inputs.onCopy] {
            if (onCopy)
                onCopy();
        });
        row->addWidget(copy);
    }
    auto* toggle = new AppSwitch(child());
    toggle->setObjectName(key + QStringLiteral("-switch"));
    // Set before the signal is connected; otherwise building a row for an enabled subscription
    // would call onToggle.
    toggle->setChecked(s.enabled);
    // An absent toggleable flag counts as true, but an unknown source keeps the switch disabled
    // whatever the flag says.
    toggle->setEnabled(s.source != RuleSubscriptionSource::unknown && s.toggleable.value_or(true));
    connect(toggle, &QCheckBox::toggled, this, [onToggle = m_inputs.onToggle](bool on) {
        if (onToggle)
            onToggle(on);
    });
    row->addWidget(toggle);
    if (s.canDelete()) {
        auto* remove = new QPushButton(QStringLiteral("✕"), child());
        remove->setObjectName(key + QStringLiteral("-delete"));
        remove->setToolTip(AppLocalizations::of(this).deleteAction());
        remove->setProperty("iconOnly", true);
        remove->setFixedSize(32, 32);
        remove->setFlat(true);
        applyButtonLook(remove, ButtonLook::danger);
        connect(remove, &QPushButton::clicked, this, [onDelete = m_inputs.onDelete] {
            if (onDelete)
                onDelete();
        });
        row->addWidget(remove);
    }
}

// Opens the subscription only when the left button is released inside the row, so pulling the
// pointer off the row before letting go cancels the click. The base class handles the event first
// and onOpen comes last, so no row member is used after the callback returns.
void RuleSubRow::mouseReleaseEvent(QMouseEvent* event)
{
    RuleCard::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_inputs.onOpen)
        m_inputs.onOpen();
}
