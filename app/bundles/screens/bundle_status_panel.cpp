#include "app/bundles/screens/bundle_status_panel.h"

#include "app/runtime/app_error.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/paired_texts.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const AppLocalizations& bundleStatusPanelTexts(bool chinese)
{
    return pairedTexts(chinese);
}

ColorRole levelColor(BundleStatusSeverity level)
{
    switch (level) {
    case BundleStatusSeverity::info:
        return role::of(&AppColors::info);
    case BundleStatusSeverity::warning:
        return role::of(&AppColors::warning);
    default:
        return role::of(&AppColors::danger);
    }
}

double levelTint(BundleStatusSeverity)
{
    return 12;
}

char32_t levelIcon(BundleStatusSeverity level)
{
    switch (level) {
    case BundleStatusSeverity::info:
        return 0xE33D;
    case BundleStatusSeverity::warning:
        return 0xF02A0;
    default:
        return 0xE238;
    }
}

QFont monospace(int pixelSize)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(pixelSize);
    return mono;
}

} // namespace

BundleStatusPanel::BundleStatusPanel(bool compact, bool chinese, std::function<void()> refresh, QWidget* parent)
    : QWidget(parent)
    , m_compact(compact)
    , m_chinese(chinese)
    , m_refresh(std::move(refresh))
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

BundleStatusSeverity BundleStatusPanel::severity(const BundleRuntimeStatus& s)
{
    if (s.legacyFallback)
        return BundleStatusSeverity::error;
    if (!s.lkgLoaded && !s.running)
        return BundleStatusSeverity::none;
    if (s.lkgAgeSeconds > 259200)
        return BundleStatusSeverity::error;
    if (s.lkgAgeSeconds > 86400)
        return BundleStatusSeverity::warning;
    if (s.lkgAgeSeconds > 3600)
        return BundleStatusSeverity::info;
    return BundleStatusSeverity::none;
}

QString BundleStatusPanel::severityMessage(const BundleRuntimeStatus& s, bool chinese)
{
    const AppLocalizations& t = bundleStatusPanelTexts(chinese);
    if (s.legacyFallback)
        return t.bundleStatusLegacyFallback();
    return t.bundleStatusOffline(QString::number(s.lkgAgeSeconds / 3600));
}

QString BundleStatusPanel::compactAge(qint64 n)
{
    if (n < 60)
        return QString::number(n) + QLatin1Char('s');
    if (n < 3600)
        return QString::number(n / 60) + QLatin1Char('m');
    if (n < 86400)
        return QString::number(n / 3600) + QLatin1Char('h');
    return QString::number(n / 86400) + QLatin1Char('d');
}

void BundleStatusPanel::setStatus(const BundleRuntimeStatus& status)
{
    m_status = status;
    rebuild();
}

void BundleStatusPanel::refresh()
{
    if (m_busy)
        return;
    m_busy = true;
    rebuild();
    const AppLocalizations& t = bundleStatusPanelTexts(m_chinese);
    QString failure;
    bool failed = false;
    try {
        if (m_refresh)
            m_refresh();
    } catch (...) {
        failed = true;
        failure = describeException(std::current_exception());
    }
    // The refresh may have rebuilt the page around this panel.
    QPointer<BundleStatusPanel> alive(this);
    if (!alive)
        return;
    m_busy = false;
    rebuild();
    if (failed)
        showErrorToast(this, t.bundleStatusRefreshFailed(failure));
    else
        showInfoToast(this, t.bundleStatusRefreshed());
}

void BundleStatusPanel::rebuild()
{
    // The old content may be running the click that brought us here: it goes later, but out
    // of the panel at once.
    if (m_content) {
        m_content->hide();
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    m_column->addWidget(m_content);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(m_compact ? 8 : 12);
    const AppLocalizations& t = bundleStatusPanelTexts(m_chinese);
    const BundleRuntimeStatus& s = m_status;

    const BundleStatusSeverity level = severity(s);
    if (level != BundleStatusSeverity::none) {
        auto* banner = new RoundedBox(m_content);
        banner->setObjectName(QStringLiteral("bundle_status_banner"));
        banner->setFill(role::atPercent(level == BundleStatusSeverity::info ? &AppColors::info
                : level == BundleStatusSeverity::warning                    ? &AppColors::warning
                                                                            : &AppColors::danger,
            levelTint(level)));
        banner->setRadius(12);
        auto* row = new QHBoxLayout(banner);
        row->setContentsMargins(12, 10, 12, 10);
        row->addWidget(new IconView(levelIcon(level), 18, levelColor(level), banner));
        auto* message = new ThemedLabel(severityMessage(s, m_chinese), levelColor(level), 13, 500, banner);
        message->setObjectName(QStringLiteral("bundle_status_banner_text"));
        message->setWordWrap(true);
        row->addWidget(message, 1);
        if (level == BundleStatusSeverity::error) {
            auto* retry = new QPushButton(t.bundleStatusRetry(), banner);
            retry->setObjectName(QStringLiteral("bundle_status_banner_retry"));
            retry->setFlat(true);
            retry->setEnabled(!m_busy);
            connect(retry, &QPushButton::clicked, this, [this] { refresh(); });
            row->addWidget(retry);
        }
        column->addWidget(banner);
    }

    auto* card = new RoundedBox(m_content);
    card->setObjectName(QStringLiteral("bundle_status_surface"));
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(18);
    auto* inner = new QVBoxLayout(card);
    const int inset = m_compact ? 12 : 16;
    inner->setContentsMargins(inset, inset, inset, inset);
    inner->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->addWidget(new IconView(0xEE82, 20, role::of(&AppColors::accent), card));
    auto* title = new ThemedLabel(t.bundleStatusTitle(), role::of(&AppColors::textPrimary), 15, 600, card);
    title->setObjectName(QStringLiteral("bundle_status_title"));
    header->addWidget(title, 1);
    auto* refreshButton = new QToolButton(card);
    refreshButton->setObjectName(QStringLiteral("bundle_status_refresh"));
    refreshButton->setToolTip(t.bundleStatusRefresh());
    refreshButton->setAutoRaise(true);
    refreshButton->setFixedSize(32, 32);
    refreshButton->setEnabled(!m_busy);
    auto* face = new QHBoxLayout(refreshButton);
    face->setContentsMargins(0, 0, 0, 0);
    QWidget* glyph = nullptr;
    if (m_busy) {
        auto* spinner = new ProgressRing(role::of(&AppColors::textSecondary), 2.0, refreshButton);
        spinner->setObjectName(QStringLiteral("bundle_status_refresh_spinner"));
        spinner->setFixedSize(16, 16);
        glyph = spinner;
    } else {
        glyph = new IconView(0xE514, 20, role::of(&AppColors::textSecondary), refreshButton);
    }
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    face->addWidget(glyph, 0, Qt::AlignCenter);
    connect(refreshButton, &QToolButton::clicked, this, [this] { refresh(); });
    header->addWidget(refreshButton);
    inner->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    const auto addRow = [&](int r, const QString& label, const QString& value, const QString& key, bool mono) {
        grid->addWidget(new ThemedLabel(label, role::of(&AppColors::textSecondary), 13, 400, card), r, 0);
        auto* v = new ThemedLabel(value, role::of(&AppColors::textPrimary), 13, 500, card);
        v->setObjectName(key);
        if (mono)
            v->setFont(monospace(13));
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(v, r, 1);
    };
    addRow(0, t.bundleStatusActiveBundle(), s.activeBundleId.isEmpty() ? t.bundleStatusNoBundle() : s.activeBundleId,
        QStringLiteral("bundle_status_active_bundle"), !s.activeBundleId.isEmpty());
    addRow(1, t.bundleStatusLocalCache(), s.lkgLoaded ? t.bundleStatusReady(compactAge(s.lkgAgeSeconds)) : t.bundleStatusNotLoaded(),
        QStringLiteral("bundle_status_local_cache"), false);
    // "None" is the status document's word for no activation yet, not one for the user.
    const bool noActivation = s.lastActivationResult.isEmpty() || s.lastActivationResult == u"None";
    addRow(2, t.bundleStatusLastActivation(), noActivation ? t.noneValue() : s.lastActivationResult,
        QStringLiteral("bundle_status_last_activation"), false);
    grid->setColumnStretch(1, 1);
    inner->addLayout(grid);

    if (s.killSwitchEngaged) {
        auto* strip = new RoundedBox(card);
        strip->setObjectName(QStringLiteral("bundle_status_kill_switch"));
        strip->setFill(role::atPercent(&AppColors::danger, 12));
        strip->setRadius(10);
        auto* row = new QHBoxLayout(strip);
        row->setContentsMargins(10, 8, 10, 8);
        row->addWidget(new IconView(0xE0E1, 18, role::of(&AppColors::danger), strip));
        auto* text = new ThemedLabel(t.bundleStatusKillSwitchEngaged(), role::of(&AppColors::danger), 13, 600, strip);
        text->setObjectName(QStringLiteral("bundle_status_kill_switch_text"));
        row->addWidget(text, 1);
        inner->addWidget(strip);
    }
    column->addWidget(card);
}
