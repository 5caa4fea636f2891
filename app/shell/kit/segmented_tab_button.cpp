#include "app/shell/kit/segmented_tab_button.h"

#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/theme/clock_animation.h"

#include <QVBoxLayout>

static TapSurface::Options tabOptions(std::function<void()> onTap)
{
    TapSurface::Options o;
    o.onTap = std::move(onTap);
    o.cornerRadius = 12;
    o.minimumSize = 48;
    o.inkFeedback = true;
    return o;
}

SegmentedTabButton::SegmentedTabButton(
    const QString& label, bool selected, std::function<void()> onTap, const QString& key, QWidget* parent)
    : TapSurface(new RoundedBox, tabOptions(std::move(onTap)), parent)
    , m_selected(selected)
    , m_animation(new ClockAnimation(kTransition, this))
{
    setObjectName(key);
    m_box = static_cast<RoundedBox*>(child());
    m_box->setRadius(12);
    m_box->setMinimumHeight(48);
    m_box->setFill([this](const AppColors& c) { return colorAtPercent(c.accent, 12 * selection()); });
    m_box->setBorder([this](const AppColors& c) { return colorAtPercent(c.accent, 20 * selection()); });
    auto* layout = new QVBoxLayout(m_box);
    layout->setContentsMargins(16, 12, 16, 12);
    m_label = new ThemedLabel(
        label, [this](const AppColors& c) { return lerpColor(c.textSecondary, c.onAccentTint(0.12), selection()); }, 16, 600, m_box);
    m_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_label);
    if (selected)
        m_animation->jumpToEnd();
    connect(m_animation, &ClockAnimation::valueChanged, this, [this] {
        m_label->setColorRole([this](const AppColors& c) { return lerpColor(c.textSecondary, c.onAccentTint(0.12), selection()); });
        m_box->update();
    });
}

void SegmentedTabButton::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    // A fixed length: this transition does not follow the reduced-motion setting.
    if (selected)
        m_animation->forward();
    else
        m_animation->reverse();
}

double SegmentedTabButton::selection() const
{
    return m_animation->value();
}

QRgb SegmentedTabButton::textColor() const
{
    return m_label->textColor();
}
