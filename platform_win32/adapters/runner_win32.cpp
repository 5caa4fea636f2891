// The runner's Windows parts over the Windows layer: the main window's geometry
// (NativeWindow) and the single instance with its hand-over and power events.

#include "adapters/win32_adapters.h"
#include "platform_win32/runner.h"

namespace {

PhysicalRect toPhysical(const win32::Rect& rect)
{
    return PhysicalRect { rect.left, rect.top, rect.right, rect.bottom };
}

class Win32NativeWindow final : public NativeWindow {
public:
    explicit Win32NativeWindow(quintptr window)
        : m_window(window)
    {
    }
    bool exists() const override { return m_window != 0; }
    std::optional<PhysicalRect> windowRect() const override
    {
        const std::optional<win32::Rect> rect = win32::windowRect(m_window);
        return rect ? std::optional<PhysicalRect>(toPhysical(*rect)) : std::nullopt;
    }
    bool isVisible() const override { return win32::isWindowVisible(m_window); }
    bool isMinimized() const override { return win32::isWindowMinimized(m_window); }
    bool setWindowRect(const PhysicalRect& rect) override
    {
        return win32::setWindowRect(m_window, win32::Rect { rect.left, rect.top, rect.right, rect.bottom });
    }
    std::vector<MonitorInfo> monitors() const override
    {
        std::vector<MonitorInfo> list;
        for (const win32::Monitor& monitor : win32::monitors()) {
            const std::optional<PhysicalRect> work
                = monitor.workArea ? std::optional<PhysicalRect>(toPhysical(*monitor.workArea)) : std::nullopt;
            list.push_back(MonitorInfo { toPhysical(monitor.bounds), work, monitor.primary, monitor.dpi });
        }
        return list;
    }

private:
    quintptr m_window;
};

} // namespace

std::unique_ptr<NativeWindow> makeWin32NativeWindow(quintptr window)
{
    return std::make_unique<Win32NativeWindow>(window);
}

void bringWin32WindowForward(quintptr window)
{
    win32::bringWindowForward(window);
}

struct Win32SingleInstance::State {
    win32::SingleInstanceMutex mutex { win32::SingleInstanceMutex::Options {} };
    std::function<void(const QString&)> power;
    std::unique_ptr<win32::InstanceWindow> window;
};

Win32SingleInstance::Win32SingleInstance(std::function<void(const QString& powerMethod)> power)
    : m_state(std::make_unique<State>())
{
    m_state->power = std::move(power);
}

Win32SingleInstance::~Win32SingleInstance() = default;

Win32SingleInstance::Outcome Win32SingleInstance::acquire()
{
    switch (m_state->mutex.acquire()) {
    case win32::SingleInstanceMutex::Outcome::onlyInstance:
        return Outcome::OnlyInstance;
    case win32::SingleInstanceMutex::Outcome::unguarded:
        return Outcome::Unguarded;
    case win32::SingleInstanceMutex::Outcome::duplicate:
        break;
    }
    return Outcome::Duplicate;
}

bool Win32SingleInstance::listen(std::function<bool(const QStringList& links)> onActivate)
{
    m_state->window = win32::InstanceWindow::create(
        [onActivate = std::move(onActivate)](const std::vector<std::string>& links) {
            QStringList list;
            for (const std::string& link : links)
                list << QString::fromStdString(link);
            return onActivate(list);
        },
        [power = m_state->power](const std::string& method) {
            if (power)
                power(QString::fromStdString(method));
        });
    return m_state->window != nullptr;
}

Win32SingleInstance::Activation Win32SingleInstance::activateRunningInstance(const QStringList& links, int timeoutMs)
{
    const win32::Handle window = win32::findRunningInstanceWindow();
    std::vector<std::string> texts;
    for (const QString& link : links)
        texts.push_back(link.toStdString());
    return window && win32::handOverToRunningInstance(window, texts, static_cast<std::uint32_t>(timeoutMs)) ? Activation::WindowActivated
                                                                                                            : Activation::NoWindow;
}
