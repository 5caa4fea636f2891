#include "app/bundles/screens/bundle_runtime_details_page.h"

#include "app/bundles/bundle_row_json.h"
#include "app/bundles/bundle_runtime.h"
#include "app/bundles/screens/bundle_policy_rows.h"
#include "app/bundles/screens/bundle_status_panel.h"
#include "app/runtime/clock.h"
#include "app/shell/kit/expandable_status_panel.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/paired_texts.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const AppLocalizations& bundleRuntimeDetailsPageTexts(bool chinese)
{
    return pairedTexts(chinese);
}

struct SectionLayout {
    const char* kind;
    BundlePolicyKind rows;
    char32_t icon;
    const char* key;
};

const SectionLayout kSections[] = {
    { "protocol_template", BundlePolicyKind::protocolTemplate, 0xEE7B, "bundle_status_protocol_templates_section" },
    { "packet_template", BundlePolicyKind::packetTemplate, 0xF3F1, "bundle_status_packet_templates_section" },
    { "flow_persona", BundlePolicyKind::flowPersona, 0xEE36, "bundle_status_flow_personas_section" },
    { "scenario_policy", BundlePolicyKind::scenarioPolicy, 0xEE71, "bundle_status_scenario_policies_section" },
};

template <typename Row> std::optional<QList<QVariant>> itemsOf(const std::optional<QList<Row>>& rows)
{
    if (!rows)
        return std::nullopt;
    QList<QVariant> items;
    for (const Row& row : *rows)
        items << QVariant(compactJsonText(BundleRowJson::of(row)));
    return items;
}

std::optional<QList<QVariant>> itemsFor(BundlePolicyKind kind, const BundlePolicyLists& lists)
{
    switch (kind) {
    case BundlePolicyKind::protocolTemplate:
        return itemsOf(lists.protocolTemplates);
    case BundlePolicyKind::packetTemplate:
        return itemsOf(lists.packetTemplates);
    case BundlePolicyKind::flowPersona:
        return itemsOf(lists.flowPersonas);
    default:
        return itemsOf(lists.scenarioPolicies);
    }
}

// A section follows the list stream of its kind. A list the core stops reporting keeps the
// last one shown: the section has no way back to "Loading".
void follow(BundleRuntime* runtime, BundlePolicyKind kind, ExpandableStatusPanel* panel)
{
    const auto show = [panel](const auto& rows) {
        if (const std::optional<QList<QVariant>> items = itemsOf(rows))
            panel->setItems(*items);
    };
    switch (kind) {
    case BundlePolicyKind::protocolTemplate:
        QObject::connect(runtime, &BundleRuntime::protocolTemplatesChanged, panel, show);
        break;
    case BundlePolicyKind::packetTemplate:
        QObject::connect(runtime, &BundleRuntime::packetTemplatesChanged, panel, show);
        break;
    case BundlePolicyKind::flowPersona:
        QObject::connect(runtime, &BundleRuntime::flowPersonasChanged, panel, show);
        break;
    case BundlePolicyKind::scenarioPolicy:
        QObject::connect(runtime, &BundleRuntime::scenarioPoliciesChanged, panel, show);
        break;
    }
}

} // namespace

BundleRuntimeDetailsPage::BundleRuntimeDetailsPage(Setup setup, QWidget* parent)
    : QWidget(parent)
    , m_setup(std::move(setup))
{
    setObjectName(QStringLiteral("bundle_runtime_details_page"));
    const bool zh = m_setup.chinese;
    const AppLocalizations& t = bundleRuntimeDetailsPageTexts(zh);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!m_setup.embedded) {
        auto* bar = new QHBoxLayout;
        if (m_setup.back) {
            auto* back = new QToolButton(this);
            back->setObjectName(QStringLiteral("bundle_status_back"));
            back->setAutoRaise(true);
            back->setFixedSize(36, 36);
            auto* face = new QHBoxLayout(back);
            face->setContentsMargins(0, 0, 0, 0);
            // Mirrored right to left by the icon itself.
            auto* arrow = new IconView(0xE092, 22, role::of(&AppColors::textPrimary), back);
            arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
            face->addWidget(arrow, 0, Qt::AlignCenter);
            connect(back, &QToolButton::clicked, this, [this] { m_setup.back(); });
            bar->addWidget(back);
        }
        bar->addWidget(new ThemedLabel(t.bundleRuntimePageTitle(), role::of(&AppColors::textPrimary), 17, 600, this), 1);
        outer->addLayout(bar);
    }
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("bundle_status_screen_list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    const int margin = m_setup.compact ? 16 : 24;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(m_setup.compact ? 12 : 16);

    const BundleRuntimeStatus initial = m_setup.runtime->status();
    m_panel = new BundleStatusPanel(
        m_setup.compact, zh, [runtime = m_setup.runtime] { runtime->refreshStatus(); }, body);
    m_panel->setStatus(initial);
    column->addWidget(m_panel);

    const QString titles[] = { t.bundleSectionProtocolTemplates(), t.bundleSectionPacketTemplates(), t.bundleSectionFlowPersonas(),
        t.bundleSectionScenarioPolicies() };
    const QString empties[] = { t.bundleEmptyProtocolTemplates(), t.bundleEmptyPacketTemplates(), t.bundleEmptyFlowPersonas(),
        t.bundleEmptyScenarioPolicies() };
    for (int i = 0; i < 4; ++i) {
        const SectionLayout& sectionLayout = kSections[i];
        if (!payloadKindAdvertised(sectionLayout.kind))
            continue;
        ExpandableStatusPanel::Setup section;
        section.title = titles[i];
        section.icon = sectionLayout.icon;
        // None until the core has reported the list: the section counts "Loading".
        section.initialItems = itemsFor(sectionLayout.rows, m_setup.runtime->policyLists());
        section.rowBuilder = [kind = sectionLayout.rows, zh](QWidget* parent, int, const QVariant& item, std::function<void()> onTap) {
            const Json row = parseJson(item.toString().toUtf8()).value_or(Json::object());
            return BundlePolicyRows::makeRow(kind, row, Clock::instance().wallNow().toSecsSinceEpoch(), zh, std::move(onTap), parent);
        };
        section.detailMapper = [](const QVariant& item) { return parseJson(item.toString().toUtf8()).value_or(Json::object()); };
        section.emptyText = empties[i];
        section.dense = m_setup.compact;
        section.key = QString::fromLatin1(sectionLayout.key);
        auto* panel = new ExpandableStatusPanel(std::move(section), body);
        panel->setObjectName(QString::fromLatin1(sectionLayout.key));
        follow(m_setup.runtime, sectionLayout.rows, panel);
        m_sections.append(panel);
        column->addWidget(panel);
    }
    if (m_sections.isEmpty()) {
        auto* hint = new RoundedBox(body);
        hint->setObjectName(QStringLiteral("bundle_status_phase_c_unsupported_hint"));
        hint->setFill(role::atPercent(&AppColors::info, 10));
        hint->setRadius(12);
        auto* row = new QHBoxLayout(hint);
        row->setContentsMargins(12, 10, 12, 10);
        row->addWidget(new IconView(0xE33D, 18, role::of(&AppColors::info), hint), 0, Qt::AlignTop);
        auto* label = new ThemedLabel(t.bundleRuntimeUnsupported(), role::of(&AppColors::textSecondary), 13, 400, hint);
        label->setWordWrap(true);
        row->addWidget(label);
        column->addWidget(hint);
    }
    column->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);

    connect(m_setup.runtime, &BundleRuntime::statusChanged, this, [this](const BundleRuntimeStatus& status) { show(status); });
    m_setup.runtime->refreshStatus();
}

bool BundleRuntimeDetailsPage::payloadKindAdvertised(const char* kind) const
{
    const std::optional<Json> capability = m_setup.capability ? m_setup.capability() : std::nullopt;
    if (!capability)
        return false;
    const auto kinds = capability->find("payload_kinds");
    if (kinds == capability->end() || !kinds->is_object())
        return false;
    const auto entry = kinds->find(kind);
    return entry != kinds->end() && !entry->is_null();
}

void BundleRuntimeDetailsPage::show(const BundleRuntimeStatus& status)
{
    m_panel->setStatus(status);
}
