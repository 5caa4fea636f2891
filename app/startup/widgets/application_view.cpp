#include "app/startup/widgets/application_view.h"

#include "app/diagnostics/secure_logger.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/root_app.h"
#include "app/shell/sources/settings_service_source.h"
#include "app/startup/early_data_stages.h"
#include "app/startup/service_client_start.h"
#include "app/startup/widgets/desktop_lifecycle.h"
#include "app/startup/widgets/desktop_title_bar.h"
#include "app/storage/settings_service.h"

#include <QEvent>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Keeps the title bar in the root's colours, which follow the theme.
class PaletteFollower : public QObject {
public:
    PaletteFollower(QWidget* source, QWidget* target)
        : QObject(target)
        , m_target(target)
    {
        source->installEventFilter(this);
        m_target->setAutoFillBackground(true);
        m_target->setPalette(source->palette());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange)
            m_target->setPalette(static_cast<QWidget*>(watched)->palette());
        return false;
    }

private:
    QWidget* m_target;
};

} // namespace

QWidget* createApplicationView(QWidget* hostWindow, const QStringList&)
{
    if (!hostWindow)
        return nullptr;
    SecureLogger::setConsolePrintHook({}); // console printing is off for the whole run
    auto* view = new QWidget(hostWindow);
    view->setObjectName(QStringLiteral("application_view"));
    auto* lifecycle = new DesktopLifecycle(hostWindow, view);

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleBar = new DesktopTitleBar(lifecycle->windowManager(), view);
    layout->addWidget(titleBar);
    // The screens read the settings through the settings service once it has loaded.
    SettingsSource::setInstance(new SettingsServiceSource(SettingsService::instance(), view));
    // The authentication gate comes later; until then the root shows its boot splash.
    const Future<void> earlyData = runEarlyDataStages();
    // The service API client comes up behind the early data stages; the screens never wait
    // for it, and a request made before it is ready brings up what it needs itself.
    earlyData.onReady(view, [] { spawn(ServiceClientStart::runOnce(), QStringLiteral("service client start")); });
    auto* root = new RootApp(earlyData, {}, {}, view);
    layout->addWidget(root, 1);
    new PaletteFollower(root, titleBar);
    QObject::connect(
        root, &QWidget::windowTitleChanged, lifecycle, [lifecycle](const QString& title) { lifecycle->windowManager()->setTitle(title); });

    // The first frame comes on the next turn of the event loop.
    Clock::instance().singleShot(Duration(0), lifecycle, [lifecycle] { lifecycle->startAfterFirstFrame(); });
    return view;
}
