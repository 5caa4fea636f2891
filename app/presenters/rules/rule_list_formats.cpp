#include "app/presenters/rules/rule_list_formats.h"

#include <QRegularExpression>

QString formatThousands(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString formatGroupSize(qint64 bytes)
{
    return formatRuleSize(bytes);
}

QString suggestedRuleFileName(const QString& path, const QString& fallback)
{
    static const QRegularExpression extension(QStringLiteral("\\.(txt|list|conf|ya?ml)$"), QRegularExpression::CaseInsensitiveOption);
    // The file chooser gives '/' paths here; a '\' path still cuts at its last separator.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    QString name = path.mid(cut + 1);
    name.remove(extension);
    return name.isEmpty() ? fallback : name;
}
