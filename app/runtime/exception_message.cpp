#include "app/runtime/exception_message.h"

#include "app/runtime/app_error.h"

QString exceptionMessage(const std::exception_ptr& error, const QString& fallback)
{
    if (!error)
        return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return fallback;
    }
}
