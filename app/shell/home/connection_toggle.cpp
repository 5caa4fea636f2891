#include "app/shell/home/connection_toggle.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// The 52 x 30 track with its 24 x 24 knob.
class KnobTrack : public QWidget {
public:
    KnobTrack(bool connected, ClockAnimation* position, QWidget* parent)
        : QWidget(parent)
        , m_connected(connected)
        , m_position(position)
    {
        setObjectName(QStringLiteral("connection_toggle_knob"));
        setFixedSize(52, 30);
        connect(position, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColors c = AppColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(QColor::fromRgba(m_connected ? colorAtPercent(c.accent, 65) : c.border), 1));
        p.setBrush(QColor::fromRgba(m_connected ? colorAtPercent(c.accent, 18) : colorAtPercent(c.border, 34)));
        p.drawRoundedRect(track, 15, 15);
        const double travel = width() - 6 - 24;
        const double x = 3 + travel * m_position->value();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(m_connected ? c.accent : c.textSecondary));
        p.drawEllipse(QRectF(x, 3, 24, 24));
    }

private:
    bool m_connected;
    ClockAnimation* m_position;
};
} // namespace

ConnectionToggle::ConnectionToggle(Face face, QWidget* parent)
    : QWidget(parent)
    , m_face(std::move(face))
{
    m_box = new RoundedBox;
    m_box->setObjectName(QStringLiteral("connection_primary_action"));
    m_box->setFixedSize(m_face.width, 64);
    m_box->setRadius(20);
    m_box->setFill(role::of(&AppColors::surfaceRaised));
    const bool connected = m_face.connected;
    m_box->setBorder([connected](const AppColors& c) { return connected ? colorAtPercent(c.accent, 42) : c.border; });
    // The shadows are painted here, behind the box, not by a shadow effect on the box: the
    // shell's tab fade is an effect around the page, and the box drawn through an effect of its
    // own inside it came out as a blank grey bar after a theme switch on another tab.
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));

    // The box holds the tap surface, so its shadows have the room around it to fall into.
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(18, 0, 18, 0);
    row->setSpacing(14);
    const bool busy = m_face.inTransition;
    auto* label = new ThemedLabel(m_face.label, busy ? role::of(&AppColors::textSecondary) : role::of(&AppColors::textPrimary), 16, 600);
    label->setObjectName(QStringLiteral("connection_toggle_label"));
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.05);
    label->setFont(font);
    label->setWordWrap(true);
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2);
    row->addWidget(label, 1);

    switch (endItem()) {
    case EndItem::retry: {
        auto* retry = new IconView(AppIcon::refresh, 25, role::of(&AppColors::textPrimary));
        retry->setObjectName(QStringLiteral("cleanup_retry_icon"));
        row->addWidget(retry);
        break;
    }
    case EndItem::progress: {
        auto* ring = new ProgressRing(role::of(&AppColors::textPrimary), 2.2);
        ring->setFixedSize(24, 24);
        row->addWidget(ring);
        break;
    }
    case EndItem::knob:
        m_knob = new ClockAnimation(animationDuration(this, Duration(150)), this);
        m_knob->setCurve(motion::easeOutCubic());
        if (m_face.connected)
            m_knob->jumpToEnd();
        row->addWidget(new KnobTrack(m_face.connected, m_knob, content));
        break;
    }

    TapSurface::Options options;
    options.onTap = isTappable() ? m_face.onPressed : std::function<void()> {};
    // Dimming is the box's: a dimmed surface inside it would fade twice.
    options.enabled = true;
    options.cornerRadius = 20;
    options.inkFeedback = false;
    options.semanticLabel = m_face.label;
    options.onHover = [this](bool hovered) { setHovered(hovered); };
    m_surface = new TapSurface(content, std::move(options));
    m_surface->setObjectName(QStringLiteral("node_action_toggle_connection"));
    m_surface->setMinimumHeight(64);
    // One accessible button carries the label; the face's parts are not announced.
    m_box->setAccessibleName(QString());
    auto* boxLayout = new QVBoxLayout(m_box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(m_surface);
    if (!isTappable())
        m_box->setOpacity(0.5);

    auto* layout = new QVBoxLayout(this);
    // Room for the shadows and the glow: a child cannot paint outside its parent.
    layout->setContentsMargins(0, 0, 14, 22);
    layout->addWidget(m_box, 0, Qt::AlignLeft);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

ConnectionToggle::EndItem ConnectionToggle::endItem() const
{
    if (m_face.retryOffered)
        return EndItem::retry;
    if (m_face.inTransition)
        return EndItem::progress;
    return EndItem::knob;
}

bool ConnectionToggle::isDrawnDimmed() const
{
    return m_box->opacity() < 1.0;
}

double ConnectionToggle::knobPosition() const
{
    return m_knob ? m_knob->value() : 0.0;
}

void ConnectionToggle::setHovered(bool hovered)
{
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    update();
}

QList<BoxShadow> ConnectionToggle::shadows() const
{
    QList<BoxShadow> shadows = cardShadows(this, m_face.desktop);
    if (showsGlow())
        shadows.append({ colorAtPercent(AppColors::of(this).accent, 14), QPoint(0, 9), 26, 0 });
    return shadows;
}

void ConnectionToggle::paintEvent(QPaintEvent*)
{
    // A dimmed box (a refused tap) has no shadows, as a box with an opacity effect has none.
    if (isDrawnDimmed())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBoxShadows(painter, QRectF(m_box->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 20, shadows());
}
