#include "app/startup/widgets/desktop_title_bar.h"

#include "app/platform/window_manager.h"
#include "app/shell/theme/theme_scope.h"
#include "app/startup/widgets/caption_buttons.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

DesktopTitleBar::DesktopTitleBar(WindowManager* windowManager, QWidget* parent)
    : QWidget(parent)
    , m_windowManager(windowManager)
{
    setObjectName(QStringLiteral("desktop_title_bar"));
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    QPointer<DesktopTitleBar> self(this);
    auto colorsFor = [self](const AppColors& theme) { return self && self->m_overSplash ? AppColors::darkDefaults() : theme; };
    layout->addWidget(new CaptionButtons(windowManager, colorsFor, this));
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void DesktopTitleBar::setOverSplash(bool overSplash)
{
    if (m_overSplash == overSplash)
        return;
    m_overSplash = overSplash;
    update();
    for (QWidget* child : findChildren<QWidget*>())
        child->update();
}

AppColors DesktopTitleBar::colors() const
{
    return m_overSplash ? AppColors::darkDefaults() : AppColors::of(this);
}

void DesktopTitleBar::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), QColor::fromRgba(colors().background));
}

void DesktopTitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_windowManager && !m_windowManager->isFullScreen())
        m_windowManager->startDragging();
    QWidget::mousePressEvent(event);
}

void DesktopTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_windowManager) {
        if (m_windowManager->isMaximized())
            m_windowManager->unmaximize();
        else
            m_windowManager->maximize();
    }
    QWidget::mouseDoubleClickEvent(event);
}
