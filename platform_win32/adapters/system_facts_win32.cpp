// The process-wide platform objects of a Windows build (FirmwareTables, ProcessMemory,
// NativeLibrary, TunHost, HostFacts) and the free functions of win32_adapters.h, each over
// the Windows layer.

#include "adapters/qt_conversions.h"
#include "adapters/win32_adapters.h"
#include "app/log/secure_logger.h"
#include "app/platform/firmware_tables.h"
#include "app/platform/host_facts.h"
#include "app/platform/native_library.h"
#include "app/platform/process_memory.h"
#include "app/platform/sanitized_environment.h"
#include "app/platform/tun_host.h"
#include "app/transport/secure_socket_context_provider.h"
#include "platform_win32/firmware_tables.h"
#include "platform_win32/host_facts.h"
#include "platform_win32/library.h"
#include "platform_win32/process_memory.h"
#include "platform_win32/root_store.h"
#include "platform_win32/tun_host.h"
#include "platform_win32/windows_version.h"

#include <QCoreApplication>

using namespace win32::qt;

namespace {

class Win32FirmwareTables final : public FirmwareTables {
public:
    quint32 getSystemFirmwareTable(quint32 provider, quint32 tableId, void* buffer, quint32 size) override
    {
        try {
            return win32::getSystemFirmwareTable(provider, tableId, buffer, size);
        } catch (const win32::BindingError& error) {
            throw AppError(QStringLiteral("firmware_table_read"), QString::fromUtf8(error.what()));
        }
    }
};

class Win32ProcessMemory final : public ProcessMemory {
public:
    std::optional<qint64> residentSetBytes() const override { return win32::workingSetBytes(); }
    bool releaseFreeHeap() override { return win32::releaseFreeHeap(); }
    // K32EmptyWorkingSet; without it in kernel32, a log line and false.
    bool trimWorkingSet() override
    {
        const win32::TrimResult result = win32::emptyWorkingSet();
        if (!result.unavailable.empty())
            appLog(QStringLiteral("[MemoryTrim] EmptyWorkingSet unavailable: ") + QString::fromUtf8(result.unavailable));
        return result.emptied;
    }
};

class Win32TunHost final : public TunHost {
public:
    bool isArm64Host() override { return win32::isArm64Host(); }
    bool isElevated() override { return win32::isUserAnAdmin(); }
    bool isTunDriverRegistered() override { return win32::isServiceRegistered(u"Wintun"); }
    std::optional<QString> driverInstallerPath() override
    {
        const std::u16string path = win32::driverInstallerPath();
        return path.empty() ? std::nullopt : std::optional<QString>(toQt(path));
    }
    QString executablePath() override { return toQt(win32::executablePath()); }
    QStringList startArguments() override { return toQt(win32::startArguments()); }
    Future<ShellExecuteRunAsResult> spawnElevated(const QString& executable, const QStringList& arguments) override
    {
        // ShellExecuteW returns once the consent prompt was answered.
        switch (win32::shellExecuteRunAs(toStd(executable), win32::joinArguments(toStd(arguments)))) {
        case win32::RunAsResult::spawned:
            return Future<ShellExecuteRunAsResult>::ready(ShellExecuteRunAsResult::spawned);
        case win32::RunAsResult::cancelled:
            return Future<ShellExecuteRunAsResult>::ready(ShellExecuteRunAsResult::cancelled);
        case win32::RunAsResult::failed:
            break;
        }
        return Future<ShellExecuteRunAsResult>::ready(ShellExecuteRunAsResult::failed);
    }
    void exitProcess(int code) override { QCoreApplication::exit(code); }
};

// What every child program gets (sanitizedEnvironment), as "NAME=value" entries.
std::vector<std::u16string> childEnvironment()
{
    const QProcessEnvironment environment = sanitizedEnvironment();
    std::vector<std::u16string> entries;
    for (const QString& name : environment.keys())
        entries.push_back(toStd(name + QLatin1Char('=') + environment.value(name)));
    return entries;
}

std::optional<QString> nonEmpty(const std::optional<std::u16string>& text)
{
    return text && !text->empty() ? std::optional<QString>(toQt(*text)) : std::nullopt;
}

class Win32HostFacts final : public HostFacts {
public:
    // The stored identifier as it is, whatever its form; the device-information hash takes its
    // code units. Missing, it is none, which hashes as the empty text.
    std::optional<QString> machineId() const override
    {
        const std::optional<std::u16string> id = win32::sqmMachineId();
        return id ? std::optional<QString>(toQt(*id)) : std::nullopt;
    }
    std::optional<QString> hostName() const override { return nonEmpty(win32::dnsHostName()); }
    std::optional<QString> homeDirectory() const override { return nonEmpty(win32::homeDirectory()); }
    std::optional<QString> osVersionText() const override { return nonEmpty(win32::operatingSystemVersionText()); }
};

} // namespace

FirmwareTables& FirmwareTables::system()
{
    static Win32FirmwareTables tables;
    return tables;
}

ProcessMemory& ProcessMemory::system()
{
    static Win32ProcessMemory memory;
    return memory;
}

TunHost& TunHost::system()
{
    static Win32TunHost host;
    return host;
}

HostFacts& HostFacts::system()
{
    static Win32HostFacts facts;
    return facts;
}

std::shared_ptr<NativeLibrary> NativeLibrary::open(const QString& path)
{
    try {
        const win32::Library library = win32::Library::openPath(toStd(path));
        return std::make_shared<NativeLibrary>(reinterpret_cast<void*>(library.handle()), path);
    } catch (const win32::LibraryOpenError& error) {
        throw NativeLibraryError(QString::fromUtf8(error.what()));
    }
}

void* NativeLibrary::symbol(const char* name) const
{
    return win32::Library::fromHandle(reinterpret_cast<win32::Handle>(m_handle)).symbol(name);
}

QList<QByteArray> loadWin32RootCertificates()
{
    try {
        QList<QByteArray> certificates;
        for (const win32::Bytes& der : win32::loadWindowsRootCertificates())
            certificates << toQt(der);
        return certificates;
    } catch (const win32::CertStoreError& error) {
        throw SystemCertStoreException(QString::fromUtf8(error.what()));
    } catch (const win32::BindingError&) {
        return {};
    }
}

WindowsVersionNumber detectWin32WindowsVersion()
{
    const win32::WindowsVersion version
        = win32::detectWindowsVersion(win32::operatingSystemVersionText(), [] { return win32::runVerCommand(childEnvironment()); });
    return WindowsVersionNumber { version.major, version.minor, version.build };
}
