#include "app/system_net/system_net_errors.h"

#include "app/platform/process_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

QString systemNetErrorText(const std::exception& error)
{
    if (const auto* registry = dynamic_cast<const WindowsRegistryException*>(&error))
        return QStringLiteral("WindowsRegistryException(") + QString::number(registry->win32Code()) + QStringLiteral("): ")
            + registry->message();
    if (const auto* wininet = dynamic_cast<const WindowsWinInetException*>(&error))
        return QStringLiteral("WindowsWinInetException: ") + wininet->message();
    if (const auto* process = dynamic_cast<const ProcessError*>(&error))
        return QStringLiteral("ProcessException: ") + process->message() + QStringLiteral(", command: ") + process->program()
            + (process->arguments().isEmpty() ? QString() : QLatin1Char(' ') + process->arguments().join(QLatin1Char(' ')));
    if (const auto* app = dynamic_cast<const AppError*>(&error))
        return app->message();
    return QString::fromUtf8(error.what());
}

QString systemNetErrorText(const std::exception_ptr& error)
{
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return systemNetErrorText(e);
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

QString systemNetErrorType(const std::exception& error)
{
    int status = 0;
    const char* mangled = typeid(error).name();
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
}
