#pragma once

// The platform this build serves, decided in one place: its word in payloads and key labels,
// and the platform objects the application takes. One small file per platform defines
// platformServices(): app/platform/linux/platform_services_linux.cpp in this build,
// platform_win32/adapters/platform_services_win32.cpp in a Windows build (which also defines
// VELMORA_WINDOWS_BUILD, see platform_win32/adapters/win32_adapters.cmake).
//
// Threads: the services are made on first use (main thread) and live until exit.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <functional>
#include <memory>

class FirmwareTables;
class HostFacts;
class ProcessMemory;
class TunHost;
class WindowsProxyPlatform;

// What names the machine to secure storage and the device identifier.
enum class HardwareIdSourceKind {
    machineIdFile, // the installation's machine id (/etc/machine-id)
    smbiosUuid, // the SMBIOS system UUID from the firmware tables
};

// The platform word and the hardware identifier are known when the build is: the early
// start reads them before any service exists.
#ifdef VELMORA_WINDOWS_BUILD
inline constexpr char kHostPlatformName[] = "windows";
inline constexpr HardwareIdSourceKind kHardwareIdSource = HardwareIdSourceKind::smbiosUuid;
#else
inline constexpr char kHostPlatformName[] = "linux";
// The DMI tables are readable by root only here.
inline constexpr HardwareIdSourceKind kHardwareIdSource = HardwareIdSourceKind::machineIdFile;
#endif

struct PlatformServices {
    HostFacts& hostFacts;
    FirmwareTables& firmwareTables;
    ProcessMemory& processMemory;
    TunHost& tunHost;
    // The system store's trusted roots as DER; empty where the transport reads the system's
    // certificate bundle files itself.
    std::function<QList<QByteArray>()> systemRoots;
    // Called with the main window's native handle once it exists; empty where nothing is
    // done to it (the Windows title bar follows the user's app mode).
    std::function<void(quintptr window)> decorateMainWindow;
    // The Windows proxy settings' calls; empty where there are none.
    std::function<std::unique_ptr<WindowsProxyPlatform>()> makeWindowsProxyPlatform;
};

const PlatformServices& platformServices();
