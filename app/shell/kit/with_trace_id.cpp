#include "app/shell/kit/with_trace_id.h"

#include "app/shell/kit/user_visible_error.h"

QString withTraceId(const std::exception_ptr& error, const QString& scenario, const QString& message, const QString& label)
{
    if (traceIdInMessage(message))
        return message; // presented already
    const UserVisibleError presented = presentUserVisibleError(error, scenario);
    return message + QLatin1Char('\n') + label + QStringLiteral(": ") + presented.traceId;
}
