#include "app/support/screens/notice_card.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/screens/rich_content_view.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {
constexpr char32_t kNewIcon = 0xF234;
constexpr char32_t kSeenIcon = 0xF237;
constexpr char32_t kClockIcon = 0xEF11;
} // namespace

NoticeCard::NoticeCard(const NoticeItem& notice, bool isNew, bool compact, std::function<void(qint64)> onDisplayed, QWidget* parent)
    : RoundedBox(parent)
    , m_id(notice.id)
    , m_new(isNew)
    , m_compact(compact)
    , m_onDisplayed(std::move(onDisplayed))
{
    setRadius(18);
    setFill(role::of(&AppColors::surface));
    const int pad = compact ? 14 : 20;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(compact ? 10 : 12);
    m_iconBox = new RoundedBox(this);
    m_iconBox->setRadius(compact ? 8 : 10);
    const int box = compact ? 36 : 42;
    m_iconBox->setFixedSize(box, box);
    auto* iconLayout = new QHBoxLayout(m_iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    m_icon = new IconView(kSeenIcon, compact ? 18 : 22, role::of(&AppColors::textSecondary), m_iconBox);
    iconLayout->addWidget(m_icon, 0, Qt::AlignCenter);
    header->addWidget(m_iconBox, 0, Qt::AlignVCenter);

    auto* headings = new QVBoxLayout;
    headings->setSpacing(compact ? 3 : 4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(compact ? 6 : 8);
    auto* title = new ThemedLabel(notice.title, role::of(&AppColors::textPrimary), 16, 700, this);
    title->setObjectName(QStringLiteral("announcement_notice_title"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    m_badge = new QLabel(AppLocalizations::of(parent).noticeNewBadge(), this);
    m_badge->setFont(appFont(12, 700));
    titleRow->addWidget(m_badge, 0, Qt::AlignVCenter);
    headings->addLayout(titleRow);

    auto* dateRow = new QHBoxLayout;
    dateRow->setSpacing(compact ? 3 : 4);
    const QString date = formatNoticeDate(notice.createdAt);
    auto* clock = new IconView(kClockIcon, 14, role::of(&AppColors::textMuted), this);
    auto* dateLabel = new ThemedLabel(date, role::of(&AppColors::textMuted), 12, 400, this);
    dateLabel->setObjectName(QStringLiteral("announcement_notice_date"));
    clock->setVisible(!date.isEmpty());
    dateLabel->setVisible(!date.isEmpty());
    dateRow->addWidget(clock);
    dateRow->addWidget(dateLabel);
    dateRow->addStretch(1);
    headings->addLayout(dateRow);
    header->addLayout(headings, 1);
    column->addLayout(header);

    if (!notice.content.isEmpty()) {
        column->addSpacing(compact ? 12 : 16);
        RichTextStyle style;
        style.color = role::of(&AppColors::textSecondary);
        style.pixelSize = 16;
        style.lineHeight = 1.6;
        m_body = new RichContentView(notice.content, style, role::of(&AppColors::accent), this);
        column->addWidget(m_body);
    }
    applyLook();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &NoticeCard::applyLook);
}

void NoticeCard::setNew(bool isNew)
{
    if (isNew == m_new)
        return;
    m_new = isNew;
    if (!m_new)
        m_seenTimer.cancel();
    applyLook();
}

void NoticeCard::applyLook()
{
    setBorder(m_new ? role::atPercent(&AppColors::accent, 32) : role::of(&AppColors::border), 1.0);
    setShadows([this] { return isLightTheme(this) ? cardShadows(this, true) : QList<BoxShadow> {}; });
    m_iconBox->setFill(m_new ? role::atPercent(&AppColors::accent, 10) : role::of(&AppColors::surfaceRaised));
    m_icon->setCodePoint(m_new ? kNewIcon : kSeenIcon);
    m_icon->setColorRole(m_new ? role::of(&AppColors::accent) : role::of(&AppColors::textSecondary));
    m_badge->setVisible(m_new);
    const AppColors colors = AppColors::of(this);
    const QRgb danger = colors.danger;
    const QRgb ink = blackOrWhiteFor(danger);
    m_badge->setStyleSheet(QStringLiteral("QLabel { color: #%1; background: #%2; border-radius: 4px; padding: %3px %4px; }")
                               .arg(QString::number(ink & 0xFFFFFF, 16).rightJustified(6, QLatin1Char('0')),
                                   QString::number(danger & 0xFFFFFF, 16).rightJustified(6, QLatin1Char('0')))
                               .arg(m_compact ? 2 : 3)
                               .arg(m_compact ? 6 : 8));
}

void NoticeCard::paintEvent(QPaintEvent* event)
{
    RoundedBox::paintEvent(event);
    // Painted means displayed; the mark waits until the card has stayed in view.
    if (m_new && m_onDisplayed && !m_seenTimer.isActive() && isVisible()) {
        m_seenTimer = Clock::instance().singleShot(kSeenAfter, this, [this] {
            if (m_new && isVisible() && !visibleRegion().isEmpty())
                m_onDisplayed(m_id);
        });
    }
}

void NoticeCard::hideEvent(QHideEvent* event)
{
    RoundedBox::hideEvent(event);
    m_seenTimer.cancel();
}
