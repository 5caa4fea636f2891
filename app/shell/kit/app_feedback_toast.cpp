#include "app/shell/kit/app_feedback_toast.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextLayout>

Duration AppFeedbackToast::displayDuration(AppToastType type)
{
    return (type == AppToastType::error || type == AppToastType::warning) ? Duration(6000) : Duration(4000);
}

ColorRole AppFeedbackToast::typeColor(AppToastType type)
{
    switch (type) {
    case AppToastType::success:
        return role::of(&AppColors::success);
    case AppToastType::error:
        return role::of(&AppColors::danger);
    case AppToastType::warning:
        return role::of(&AppColors::warning);
    case AppToastType::info:
        return role::of(&AppColors::info);
    }
    return role::of(&AppColors::info);
}

char32_t AppFeedbackToast::typeIcon(AppToastType type)
{
    switch (type) {
    case AppToastType::success:
        return AppIcon::checkCircle;
    case AppToastType::error:
        return AppIcon::error;
    case AppToastType::warning:
        return AppIcon::warning;
    case AppToastType::info:
        return AppIcon::info;
    }
    return AppIcon::info;
}

static TapSurface* iconButton(IconView* icon, std::function<void()> onTap, const QString& key, QWidget* parent)
{
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(icon, 0, Qt::AlignCenter);
    TapSurface::Options o;
    o.onTap = std::move(onTap);
    o.cornerRadius = 20;
    auto* button = new TapSurface(holder, o, parent);
    button->setObjectName(key);
    button->setFixedSize(40, 40);
    return button;
}

AppFeedbackToast::AppFeedbackToast(const QString& message, AppToastType type, std::function<void()> onDismissed, QWidget* parent)
    : QWidget(parent)
    , m_message(message)
    , m_type(type)
    , m_onDismissed(std::move(onDismissed))
    , m_traceId(traceIdInMessage(message))
    , m_animation(new ClockAnimation(animationDuration(this, kAnimation), this))
{
    const ColorRole tone = typeColor(type);
    m_card = new RoundedBox(this);
    m_card->setObjectName(QStringLiteral("app_feedback_toast"));
    m_card->setAccessibleName(message);
    m_card->setFill(role::of(&AppColors::surfaceRaised));
    m_card->setBorder([tone](const AppColors& c) { return colorAtPercent(tone(c), 42); });
    m_card->setRadius(16);
    m_card->setShadows([] {
        const bool light = ThemeScope::instance().isLight();
        return QList<BoxShadow> { { colorAtPercent(0xFF000000, light ? 16 : 38), QPoint(0, 12), 30, -4 } };
    });

    auto* row = new QHBoxLayout(m_card);
    row->setContentsMargins(14, 12, 8, 12);
    row->setSpacing(0);
    auto* badge = new RoundedBox(m_card);
    badge->setFixedSize(38, 38);
    badge->setRadius(11);
    badge->setFill([tone](const AppColors& c) { return colorAtPercent(tone(c), 14); });
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new IconView(typeIcon(type), 21, tone, badge);
    icon->setObjectName(QStringLiteral("app_feedback_icon"));
    badgeLayout->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    row->addSpacing(12);

    auto* text = new ThemedLabel(message, role::of(&AppColors::textPrimary), 14, 600, m_card);
    text->setObjectName(QStringLiteral("app_feedback_message"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text = text;
    row->addWidget(text, 1, Qt::AlignVCenter);

    if (m_traceId) {
        row->addSpacing(4);
        m_copyIcon = new IconView(AppIcon::copy, 18, role::of(&AppColors::textSecondary));
        m_copyButton = iconButton(
            m_copyIcon, [this] { copyTraceId(); }, QStringLiteral("app_feedback_copy_trace"), m_card);
        m_copyButton->setToolTip(AppLocalizations::of(this).copyTraceIdTooltip());
        row->addWidget(m_copyButton, 0, Qt::AlignVCenter);
    }
    row->addSpacing(4);
    auto* dismissButton = iconButton(
        new IconView(AppIcon::close, 18, role::of(&AppColors::textSecondary)), [this] { dismiss(); },
        QStringLiteral("app_feedback_dismiss"), m_card);
    dismissButton->setToolTip(AppLocalizations::of(dismissButton).close());
    row->addWidget(dismissButton, 0, Qt::AlignVCenter);

    m_effect = new QGraphicsOpacityEffect(this);
    m_card->setGraphicsEffect(m_effect);
    m_animation->setCurve(motion::easeOutCubic());
    m_animation->setReverseCurve(motion::easeInCubic());
    connect(m_animation, &ClockAnimation::valueChanged, this, &AppFeedbackToast::applyAnimation);
    m_animation->forward();
    applyAnimation();
    restartTimer(displayDuration(type));
}

AppFeedbackToast::~AppFeedbackToast()
{
    m_timer.cancel();
}

double AppFeedbackToast::shownFraction() const
{
    return m_animation->value();
}

void AppFeedbackToast::restartTimer(Duration after)
{
    m_timer.cancel();
    m_timer = Clock::instance().singleShot(after, this, [this] { dismiss(); });
}

void AppFeedbackToast::copyTraceId()
{
    if (!m_traceId)
        return;
    QGuiApplication::clipboard()->setText(*m_traceId);
    m_copied = true;
    m_copyIcon->setCodePoint(AppIcon::check);
    m_copyIcon->setColorRole(typeColor(m_type));
    m_copyButton->setToolTip(AppLocalizations::of(this).copiedToClipboardShort());
    restartTimer(kAfterCopy);
}

void AppFeedbackToast::dismiss()
{
    if (m_dismissing)
        return;
    m_dismissing = true;
    m_timer.cancel();
    QPointer<AppFeedbackToast> guard(this);
    auto done = [guard] {
        if (guard && guard->m_onDismissed)
            guard->m_onDismissed();
    };
    if (m_animation->duration() <= Duration(0)) {
        done();
        return;
    }
    connect(m_animation, &ClockAnimation::finished, this, done, Qt::SingleShotConnection);
    m_animation->reverse();
}

void AppFeedbackToast::applyAnimation()
{
    const double v = m_animation->value();
    m_effect->setOpacity(v);
    m_card->move(0, int((1.0 - v) * 0.14 * height()));
}

QString AppFeedbackToast::elideToLines(const QString& text, const QFont& font, int width, int maxLines)
{
    if (width <= 0 || maxLines <= 0)
        return text;
    // Laid out as the label lays it out: every "\n" starts a new line.
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    int lastStart = 0;
    bool more = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines == maxLines) {
            more = true;
            break;
        }
        lastStart = line.textStart();
        ++lines;
    }
    layout.endLayout();
    if (!more)
        return text;
    // The last line takes the rest of the message on one line, cut with an ellipsis.
    QString rest = text.mid(lastStart);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QString last = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    if (!last.endsWith(QChar(0x2026)))
        last += QChar(0x2026);
    return text.left(lastStart) + last;
}

void AppFeedbackToast::fitMessage(int toastWidth) const
{
    // What the row leaves the message: the insets 14 and 8, the 38 badge and its gap of 12,
    // the 40 buttons with their gaps of 4.
    const int width = toastWidth - 14 - 8 - 38 - 12 - (m_traceId ? 44 : 0) - 44;
    if (width == m_fittedWidth)
        return;
    m_fittedWidth = width;
    m_text->setText(elideToLines(m_message, m_text->font(), width, kMaxLines));
}

int AppFeedbackToast::heightForWidth(int width) const
{
    fitMessage(width);
    return m_card->layout()->totalHeightForWidth(width);
}

void AppFeedbackToast::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitMessage(width());
    m_card->resize(size());
    applyAnimation();
}
