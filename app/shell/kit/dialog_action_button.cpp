#include "app/shell/kit/dialog_action_button.h"

#include "app/shell/dialog_keys.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QVBoxLayout>

static TapSurface::Options buttonOptions(const QString& label, std::function<void()> onPressed)
{
    TapSurface::Options o;
    o.onTap = std::move(onPressed);
    o.semanticLabel = label;
    o.cornerRadius = 12;
    o.minimumSize = 48;
    o.inkFeedback = false;
    return o;
}

DialogActionButton::DialogActionButton(
    const QString& label, std::function<void()> onPressed, bool primary, bool destructive, QWidget* parent)
    : TapSurface(new RoundedBox, buttonOptions(label, std::move(onPressed)), parent)
{
    m_box = static_cast<RoundedBox*>(child());
    m_box->setRadius(12);
    if (primary) {
        m_box->setFill(role::of(destructive ? &AppColors::danger : &AppColors::accent));
    } else {
        m_box->setFill(role::of(&AppColors::surfaceRaised));
        m_box->setBorder(role::of(&AppColors::border));
    }
    auto* layout = new QVBoxLayout(m_box);
    layout->setContentsMargins(12, 14, 12, 14);
    auto* text = primary ? new ThemedLabel(label, role::fixed(0xFFFFFFFF), 14, 700, m_box)
                         : new ThemedLabel(label, role::of(&AppColors::textSecondary), 14, 500, m_box);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    // Enter in a dialog presses its primary button.
    if (primary)
        markDialogAction(this, DialogActionRole::accept);
}

QRgb DialogActionButton::fillColor() const
{
    return m_box->fillColor();
}
