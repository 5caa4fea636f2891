#include "app/shell/kit/tap_surface.h"

#include "app/shell/theme/theme_scope.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <utility>

static std::shared_ptr<const std::function<void()>> held(std::function<void()> onTap)
{
    return onTap ? std::make_shared<const std::function<void()>>(std::move(onTap)) : nullptr;
}

TapSurface::TapSurface(QWidget* child, Options options, QWidget* parent)
    : QWidget(parent)
    , m_child(child)
    , m_options(std::move(options))
    , m_onTap(held(std::exchange(m_options.onTap, {})))
{
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child) {
        layout->addWidget(child, 0, 0);
        // Taps on the content belong to the surface.
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A floor under the content's own minimum, never in its place: a fixed minimum would let
    // a button narrow below its label ("onfirm" for "Confirm").
    if (m_options.minimumSize > 0) {
        layout->setRowMinimumHeight(0, m_options.minimumSize);
        layout->setColumnMinimumWidth(0, m_options.minimumSize);
        if (!child)
            setMinimumSize(m_options.minimumSize, m_options.minimumSize);
    }
    if (!m_options.semanticLabel.isEmpty())
        setAccessibleName(m_options.semanticLabel);
    applyState();
}

void TapSurface::setOnTap(std::function<void()> onTap)
{
    m_onTap = held(std::move(onTap));
    applyState();
}

void TapSurface::setSurfaceEnabled(bool enabled)
{
    m_options.enabled = enabled;
    applyState();
}

void TapSurface::applyState()
{
    // Out of the Tab chain it still takes a click's focus, for the focus proxy its owner names
    // (a field's eye hands it to the field), so the click does not move focus elsewhere.
    setFocusPolicy(!isActive() ? Qt::NoFocus : m_options.inTabChain ? Qt::StrongFocus : Qt::ClickFocus);
    setCursor(isActive() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!m_options.enabled) {
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.5);
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
    update();
}

void TapSurface::mousePressEvent(QMouseEvent* event)
{
    if (!isActive() || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    update();
}

void TapSurface::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = m_pressed;
    m_pressed = false;
    update();
    if (wasPressed && isActive() && rect().contains(event->position().toPoint()))
        runOnTap();
}

void TapSurface::keyPressEvent(QKeyEvent* event)
{
    if (isActive() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        runOnTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TapSurface::activate()
{
    if (!isActive())
        return false;
    runOnTap();
    return true;
}

void TapSurface::runOnTap()
{
    // The action may set a new one or end this surface; it runs from its own reference and
    // nothing of the surface is read after it.
    const auto onTap = m_onTap;
    (*onTap)();
}

void TapSurface::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (!isActive())
        return;
    m_hovered = true;
    if (m_options.onHover)
        m_options.onHover(true);
    update();
}

void TapSurface::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (!m_hovered)
        return;
    m_hovered = false;
    if (m_options.onHover)
        m_options.onHover(false);
    update();
}

void TapSurface::paintEvent(QPaintEvent*)
{
    if (!m_options.inkFeedback || !isActive() || (!m_hovered && !m_pressed && !hasFocus()))
        return;
    const AppThemePtr& theme = ThemeScope::instance().theme();
    if (!theme)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_options.cornerRadius, m_options.cornerRadius);
    painter.fillPath(path, QColor::fromRgba(m_pressed ? theme->splash : (m_hovered ? theme->hover : theme->highlight)));
}
