#include "app/startup/widgets/application_view.h"

#include "app/diagnostics/secure_logger.h"
#include "app/runtime/clock.h"
#include "app/startup/widgets/desktop_lifecycle.h"
#include "app/startup/widgets/desktop_title_bar.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

QWidget *createApplicationView(QWidget *hostWindow, const QStringList &)
{
    if (!hostWindow)
        return nullptr;
    SecureLogger::setConsolePrintHook({}); // console printing is off for the whole run
    auto *view = new QWidget(hostWindow);
    view->setObjectName(QStringLiteral("application_view"));
    auto *lifecycle = new DesktopLifecycle(hostWindow, view);

    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new DesktopTitleBar(lifecycle->windowManager(), view));
    auto *content = new QLabel(QStringLiteral("Velmora"), view);
    content->setObjectName(QStringLiteral("root_placeholder"));
    content->setAlignment(Qt::AlignCenter);
    layout->addWidget(content, 1);

    // The first frame comes on the next turn of the event loop.
    Clock::instance().singleShot(Duration(0), lifecycle, [lifecycle] { lifecycle->startAfterFirstFrame(); });
    return view;
}
