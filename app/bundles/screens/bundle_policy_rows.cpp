#include "app/bundles/screens/bundle_policy_rows.h"

#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/paired_texts.h"
#include "app/shell/theme/settings_scope.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace BundlePolicyRows {

namespace {

const AppLocalizations& bundlePolicyRowsTexts(bool chinese)
{
    return pairedTexts(chinese);
}

QString text(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

qint64 integer(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

QStringList list(const Json& row, const char* key)
{
    QStringList out;
    const auto it = row.find(key);
    if (it != row.end() && it->is_array())
        for (const Json& item : *it)
            if (item.is_string())
                out << toQString(item.get<std::string>());
    return out;
}

const char* idKey(BundlePolicyKind kind)
{
    switch (kind) {
    case BundlePolicyKind::flowPersona:
        return "persona_id";
    case BundlePolicyKind::scenarioPolicy:
        return "policy_id";
    default:
        return "template_id";
    }
}

QFont mono(int pixelSize, int weight = 400)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// The rows' own neutral colours, by theme brightness, not the theme's colours.
struct RowPalette {
    QRgb title, secondary, accent;
};
RowPalette paletteFor(bool light)
{
    return light ? RowPalette { 0xFF1A1A2E, 0xFF7A7A9A, 0xFF4A4A6A } : RowPalette { 0xFFF4F6F8, 0xFFA8B0BC, 0xFF9299A5 };
}

QWidget* valueChip(const QString& label, const QString& value, QWidget* parent)
{
    auto* chip = new RoundedBox(parent);
    chip->setFill(role::atPercent(&AppColors::textSecondary, 12));
    chip->setRadius(8);
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(0);
    row->addWidget(new ThemedLabel(label + QStringLiteral(": "), role::of(&AppColors::textSecondary), 11, 400, chip));
    auto* v = new ThemedLabel(value, role::of(&AppColors::textSecondary), 11, 600, chip);
    v->setFont(mono(11, 600));
    row->addWidget(v);
    return chip;
}

QWidget* tagChips(const QStringList& tags, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (const QString& tag : tags) {
        auto* chip = new RoundedBox(holder);
        chip->setBorder(role::of(&AppColors::border));
        chip->setRadius(8);
        auto* inner = new QHBoxLayout(chip);
        inner->setContentsMargins(6, 2, 6, 2);
        auto* label = new ThemedLabel(tag, role::of(&AppColors::textSecondary), 11, 400, chip);
        label->setFont(mono(11));
        inner->addWidget(label);
        row->addWidget(chip);
    }
    row->addStretch(1);
    return holder;
}

} // namespace

QString policyActivityText(qint64 a, bool chinese, qint64 now)
{
    const AppLocalizations& t = bundlePolicyRowsTexts(chinese);
    if (a < 1)
        return t.bundleActiveUnknown();
    const qint64 d = now - a;
    if (d < 0)
        return t.bundleActiveSinceUnix(QString::number(a));
    if (d < 60)
        return t.bundleActiveSeconds(QString::number(d));
    if (d < 3600)
        return t.bundleActiveMinutes(QString::number(d / 60));
    if (d < 86400)
        return t.bundleActiveHours(QString::number(d / 3600));
    return t.bundleActiveDays(QString::number(d / 86400));
}

QString personaKindLabel(const QString& kind, bool chinese)
{
    const AppLocalizations& t = bundlePolicyRowsTexts(chinese);
    if (kind == QLatin1String("interactive_messaging"))
        return t.bundlePersonaInteractiveMessaging();
    if (kind == QLatin1String("short_video_like"))
        return t.bundlePersonaShortVideoLike();
    if (kind == QLatin1String("social_feed_like"))
        return t.bundlePersonaSocialFeedLike();
    if (kind == QLatin1String("background_sync"))
        return t.bundlePersonaBackgroundSync();
    if (kind == QLatin1String("voice_call_like"))
        return t.bundlePersonaVoiceCallLike();
    if (kind == QLatin1String("low_latency"))
        return t.bundlePersonaLowLatency();
    if (kind == QLatin1String("battery_saver"))
        return t.bundlePersonaBatterySaver();
    if (kind == QLatin1String("lossy_network"))
        return t.bundlePersonaLossyNetwork();
    return kind.isEmpty() ? t.bundleUnknownKind() : kind;
}

char32_t personaKindIcon(const QString& kind)
{
    static const QHash<QString, char32_t> icons { { QStringLiteral("interactive_messaging"), 0xE155 },
        { QStringLiteral("short_video_like"), 0xF3A6 }, { QStringLiteral("social_feed_like"), 0xEFFF },
        { QStringLiteral("background_sync"), 0xF414 }, { QStringLiteral("voice_call_like"), 0xEF1A },
        { QStringLiteral("low_latency"), 0xEEDD }, { QStringLiteral("battery_saver"), 0xEEC3 },
        { QStringLiteral("lossy_network"), 0xF394 } };
    return icons.value(kind, 0xE30B);
}

QString schedulerKindLabel(const QString& kind, bool chinese)
{
    const AppLocalizations& t = bundlePolicyRowsTexts(chinese);
    if (kind == QLatin1String("mirel_bandit"))
        return t.bundleSchedulerMirelBandit();
    if (kind == QLatin1String("round_robin"))
        return t.bundleSchedulerRoundRobin();
    if (kind == QLatin1String("weighted_random"))
        return t.bundleSchedulerWeightedRandom();
    if (kind == QLatin1String("sticky_by_session"))
        return t.bundleSchedulerStickyBySession();
    if (kind == QLatin1String("latency_priority"))
        return t.bundleSchedulerLatencyPriority();
    return kind.isEmpty() ? t.bundleUnknownKind() : kind;
}

QString rowKey(BundlePolicyKind kind, const Json& row)
{
    static const char* const prefixes[] = { "protocol_template_row_", "packet_template_row_", "flow_persona_row_", "scenario_policy_row_" };
    return QString::fromLatin1(prefixes[int(kind)]) + text(row, idKey(kind));
}

QWidget* makeRow(BundlePolicyKind kind, const Json& row, qint64 now, bool chinese, std::function<void()> onTap, QWidget* parent)
{
    const AppLocalizations& t = bundlePolicyRowsTexts(chinese);
    const RowPalette colours = paletteFor(isLightTheme(parent));
    auto* box = new RoundedBox;
    box->setFill(role::fixed((colours.accent & 0x00FFFFFF) | 0x0D000000));
    box->setBorder(role::fixed((colours.secondary & 0x00FFFFFF) | 0x2E000000));
    box->setRadius(12);
    TapSurface::Options options;
    options.onTap = onTap ? std::move(onTap) : std::function<void()>([] {});
    options.cornerRadius = 12;
    auto* surface = new TapSurface(box, std::move(options), parent);
    surface->setObjectName(rowKey(kind, row));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(6);

    auto* first = new QHBoxLayout;
    if (kind == BundlePolicyKind::flowPersona) {
        auto* icon = new IconView(personaKindIcon(text(row, "persona_kind")), 18, role::fixed(colours.accent), box);
        icon->setObjectName(QStringLiteral("policy_row_persona_icon"));
        first->addWidget(icon);
    }
    const QString id = text(row, idKey(kind));
    auto* idLabel = new ThemedLabel(id.isEmpty() ? t.bundleRowNoId() : id, role::fixed(colours.title), 13, 600, box);
    idLabel->setObjectName(QStringLiteral("policy_row_id"));
    idLabel->setFont(mono(13, 600));
    first->addWidget(idLabel);
    first->addWidget(valueChip(QStringLiteral("v"), QString::number(integer(row, "schema_version")), box));
    first->addWidget(valueChip(QStringLiteral("seq"), QString::number(integer(row, "sequence")), box));
    first->addStretch(1);
    column->addLayout(first);
    if (kind == BundlePolicyKind::flowPersona)
        column->addWidget(new ThemedLabel(personaKindLabel(text(row, "persona_kind"), chinese), role::fixed(colours.accent), 12, 500, box));
    auto* activity = new ThemedLabel(
        policyActivityText(integer(row, "active_since_unix"), chinese, now), role::fixed(colours.secondary), 12, 400, box);
    activity->setObjectName(QStringLiteral("policy_row_activity"));
    column->addWidget(activity);

    const auto captioned = [&](const QString& caption, const QStringList& tags) {
        if (tags.isEmpty())
            return;
        column->addWidget(new ThemedLabel(caption, role::fixed(colours.secondary), 12, 400, box));
        column->addWidget(tagChips(tags, box));
    };
    switch (kind) {
    case BundlePolicyKind::flowPersona:
        captioned(t.bundleBoundToOutbounds(), list(row, "applies_to_outbound_tags"));
        break;
    case BundlePolicyKind::packetTemplate: {
        auto* chips = new QHBoxLayout;
        const QString record = text(row, "record_size_mode");
        const QString padding = text(row, "padding_mode");
        chips->addWidget(valueChip(t.bundleChipRecord(), record.isEmpty() ? QStringLiteral("?") : record, box));
        chips->addWidget(valueChip(t.bundleChipPadding(), padding.isEmpty() ? QStringLiteral("?") : padding, box));
        chips->addStretch(1);
        column->addLayout(chips);
        captioned(t.bundleAppliesTo(), list(row, "applies_to"));
        break;
    }
    case BundlePolicyKind::protocolTemplate:
        captioned(t.bundleRequiredCapabilities(), list(row, "required_capabilities"));
        break;
    case BundlePolicyKind::scenarioPolicy: {
        auto* chips = new QHBoxLayout;
        chips->addWidget(valueChip(t.bundleChipScheduler(), schedulerKindLabel(text(row, "scheduler_kind"), chinese), box));
        chips->addWidget(valueChip(t.bundleChipCandidates(), QString::number(integer(row, "candidate_count")), box));
        chips->addStretch(1);
        column->addLayout(chips);
        break;
    }
    }
    return surface;
}

} // namespace BundlePolicyRows
