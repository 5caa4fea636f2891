#include "app/shell/home/connect_button.h"

#include "app/shell/home/connection_toggle.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>

int ConnectButton::widthFor(double scale)
{
    if (scale < 0.8)
        return 232;
    if (scale < 0.95)
        return 252;
    return 280;
}

QString ConnectButton::labelFor(const Inputs& in)
{
    const AppLocalizations& t = AppLocalizations::of(nullptr);
    if (in.disconnecting && in.retryFlag)
        return t.retry();
    if (in.connecting)
        return t.connectingEllipsis();
    if (in.disconnecting)
        return t.disconnecting() + QStringLiteral("…");
    if (in.connected)
        return t.disconnectSecureConnection();
    return t.startSecureConnection();
}

bool ConnectButton::isTappable(const Inputs& in)
{
    const bool busy = in.connecting || in.disconnecting;
    const bool retry = in.disconnecting && in.retryFlag;
    return !busy || retry;
}

ConnectButton::ConnectButton(Inputs inputs, QWidget* parent)
    : QWidget(parent)
{
    ConnectionToggle::Face face;
    face.width = widthFor(inputs.scale);
    face.label = labelFor(inputs);
    face.connected = inputs.connected;
    face.inTransition = inputs.connecting || inputs.disconnecting;
    face.retryOffered = inputs.disconnecting && inputs.retryFlag;
    face.onPressed = isTappable(inputs) ? inputs.onPressed : std::function<void()> {};
    face.desktop = inputs.desktop;
    m_toggle = new ConnectionToggle(std::move(face));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_toggle, 0, Qt::AlignLeft);
    row->addStretch(1);
}
