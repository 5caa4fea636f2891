#include "app/platform/shell_quote.h"

QString shellQuoted(const QString& argument)
{
    QString quoted = argument;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString shellCommandLine(const QString& program, const QStringList& arguments)
{
    QStringList parts { shellQuoted(program) };
    for (const QString& argument : arguments)
        parts << shellQuoted(argument);
    return parts.join(QLatin1Char(' '));
}
