#include "app/shell/kit/focus_ring.h"

#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/theme_scope.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

double namedRadius(const QWidget* host)
{
    const QVariant named = host->property("focusRingRadius");
    if (named.isValid())
        return named.toDouble();
    if (const auto* surface = qobject_cast<const TapSurface*>(host))
        return surface->cornerRadius();
    if (qobject_cast<const AppSwitch*>(host))
        return host->height() / 2.0;
    return 12; // the kit's buttons, fields and navigation items
}

// Never rounder than the control itself (a small check box).
double radiusFor(const QWidget* host)
{
    return std::min(namedRadius(host), std::min(host->width(), host->height()) / 2.0);
}

// Follows the application's focus and input: one ring at a time, on the focused control's
// host, while the keyboard moved focus last.
class FocusRingTracker : public QObject {
public:
    explicit FocusRingTracker(QObject* parent)
        : QObject(parent)
    {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    }

    QPointer<QWidget> ring;
    QPointer<QWidget> host;

    void follow(QWidget* focused)
    {
        QWidget* wanted = m_keyboard && focused ? FocusRing::hostFor(focused) : nullptr;
        if (wanted == host && ring)
            return;
        if (host)
            host->removeEventFilter(this);
        delete ring.data();
        host = wanted;
        if (!host)
            return;
        ring = new FocusRing(host, radiusFor(host));
        host->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (!m_keyboard) {
                const int key = static_cast<QKeyEvent*>(event)->key();
                // Modifier keys alone (a shortcut being begun) do not yet mean keyboard use.
                if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Alt && key != Qt::Key_Meta) {
                    m_keyboard = true;
                    // Focus does not move on, say, Space on a clicked button: ring it now.
                    follow(QApplication::focusWidget());
                }
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (m_keyboard) {
                m_keyboard = false;
                follow(nullptr);
            }
            break;
        case QEvent::Resize:
        case QEvent::ChildAdded:
            if (watched == host && ring) {
                ring->setGeometry(host->rect());
                ring->raise();
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool m_keyboard = false;
};

FocusRingTracker*& tracker()
{
    static FocusRingTracker* instance = nullptr;
    return instance;
}

} // namespace

FocusRing::FocusRing(QWidget* host, double radius)
    : QWidget(host)
{
    setObjectName(QStringLiteral("focus_ring"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setProperty("focusRingRadius", radius);
    setGeometry(host->rect());
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
    raise();
    show();
}

void FocusRing::install()
{
    if (tracker() || !qApp)
        return;
    tracker() = new FocusRingTracker(qApp);
    qApp->installEventFilter(tracker());
}

QWidget* FocusRing::shownOn()
{
    FocusRingTracker* t = tracker();
    return t && t->ring ? t->host.data() : nullptr;
}

QWidget* FocusRing::hostFor(QWidget* focused)
{
    if (!focused || !(focused->focusPolicy() & Qt::TabFocus) || qobject_cast<FocusRing*>(focused))
        return nullptr;
    if (const auto* field = qobject_cast<const AppTextField*>(focused)) {
        // A decorated field's accent outline already shows its focus.
        if (field->isDecorated())
            return nullptr;
        return focused->parentWidget() ? focused->parentWidget() : focused;
    }
    return focused;
}

void FocusRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = property("focusRingRadius").toDouble();
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), qMax(0.0, radius - 1), qMax(0.0, radius - 1));
    painter.setPen(QPen(QColor::fromRgba(AppColors::of(this).accent), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}
