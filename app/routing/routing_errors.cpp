#include "app/routing/routing_errors.h"

QString routingErrorText(const std::exception_ptr& error)
{
    if (!error)
        return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        // A class with a text form of its own ("RuleSubscriptionException(4201): ...") keeps it;
        // the plain form "<code>: <message>" is only the message.
        const QString what = QString::fromUtf8(e.what());
        return what.startsWith(e.code() + QStringLiteral(": ")) ? e.message() : what;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
