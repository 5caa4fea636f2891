#include "app/auth/screens/auth_submit_button.h"
#include "app/shell/kit/tap_options.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>

namespace {
RoundedBox* makeBox()
{
    auto* box = new RoundedBox;
    box->setFill(role::of(&AppColors::accent));
    box->setRadius(12);
    box->setMinimumHeight(48);
    return box;
}
} // namespace

AuthSubmitButton::AuthSubmitButton(const QString& key, QWidget* parent)
    : TapSurface(makeBox(), tapOptions({}, 12), parent)
{
    setObjectName(key);
    auto* row = new QHBoxLayout(child());
    row->setContentsMargins(16, 0, 16, 0);
    row->addStretch(1);
    m_label = new ThemedLabel({}, role::fixed(0xFFFFFFFF), 16, 600, child());
    m_arrow = new IconView(AppIcon::arrowForward, 20, role::fixed(0xFFFFFFFF), child());
    m_spinner = new ProgressRing(role::fixed(0xFFFFFFFF), 2.0, child());
    m_spinner->setFixedSize(20, 20);
    m_spinner->setObjectName(key + QStringLiteral("_spinner"));
    row->addWidget(m_label);
    row->addWidget(m_arrow);
    row->addWidget(m_spinner);
    row->addStretch(1);
    m_spinner->hide();
}

void AuthSubmitButton::setState(const QString& label, bool loading, std::function<void()> onPressed)
{
    m_loading = loading;
    m_label->setText(label);
    setAccessibleName(label);
    m_label->setVisible(!loading);
    m_arrow->setVisible(!loading);
    m_spinner->setVisible(loading);
    setSurfaceEnabled(!loading && bool(onPressed));
    setOnTap(std::move(onPressed));
}

QString AuthSubmitButton::label() const
{
    return m_label->text();
}
