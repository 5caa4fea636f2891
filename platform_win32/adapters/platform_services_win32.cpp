// The Windows build's platform: the word "windows", the SMBIOS UUID as the hardware
// identifier, the Win32 platform objects (system_facts_win32.cpp), the ROOT store's
// certificates, and a main window whose title bar follows the user's app mode.

#include "adapters/win32_adapters.h"
#include "app/platform/firmware_tables.h"
#include "app/platform/host_facts.h"
#include "app/platform/platform_services.h"
#include "app/platform/process_memory.h"
#include "app/platform/tun_host.h"
#include "platform_win32/runner.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <string_view>

static_assert(std::string_view(kHostPlatformName) == "windows", "a Windows build names its platform so in payloads and key labels");
static_assert(kHardwareIdSource == HardwareIdSourceKind::smbiosUuid, "a Windows build binds to the SMBIOS UUID");

namespace {

// Applies the app mode again when the desktop window manager reports a colour change.
class TitleBarTheme final : public QAbstractNativeEventFilter {
public:
    explicit TitleBarTheme(quintptr window)
        : m_window(window)
    {
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType == "windows_generic_MSG" && win32::isColorizationChange(message, m_window))
            win32::applyTitleBarTheme(m_window);
        return false;
    }

private:
    quintptr m_window;
};

void decorateWin32MainWindow(quintptr window)
{
    win32::applyTitleBarTheme(window);
    static TitleBarTheme* theme = nullptr; // lives until exit, as the window does
    if (!theme && QCoreApplication::instance()) {
        theme = new TitleBarTheme(window);
        QCoreApplication::instance()->installNativeEventFilter(theme);
    }
}

} // namespace

const PlatformServices& platformServices()
{
    static const PlatformServices services { HostFacts::system(), FirmwareTables::system(), ProcessMemory::system(), TunHost::system(),
        &loadWin32RootCertificates, &decorateWin32MainWindow, &makeWin32WindowsProxyPlatform };
    return services;
}
