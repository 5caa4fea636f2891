#include "app/startup/widgets/desktop_title_bar.h"

#include "app/platform/window_manager.h"
#include "app/startup/widgets/caption_buttons.h"

#include <QHBoxLayout>
#include <QMouseEvent>

DesktopTitleBar::DesktopTitleBar(WindowManager* windowManager, QWidget* parent)
    : QWidget(parent)
    , m_windowManager(windowManager)
{
    setObjectName(QStringLiteral("desktop_title_bar"));
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(new CaptionButtons(windowManager, this));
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
