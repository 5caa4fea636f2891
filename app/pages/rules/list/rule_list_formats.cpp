#include "app/pages/rules/list/rule_list_formats.h"

#include <QRegularExpression>

QString formatCompactCount(qint64 value)
{
    if (value < 1000)
        return QString::number(value);
    if (value > 999999)
        return QString::number(double(value) / 1000000.0, 'f', 2) + QLatin1Char('M');
    return QString::number(double(value) / 1000.0, 'f', 1) + QLatin1Char('k');
}

QString formatRuleSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
}

QString formatThousands(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString formatGroupSize(qint64 bytes)
{
    if (bytes < 1048576)
        return formatRuleSize(bytes);
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

QString suggestedRuleFileName(const QString& path)
{
    static const QRegularExpression extension(QStringLiteral("\\.(txt|list|conf|ya?ml)$"), QRegularExpression::CaseInsensitiveOption);
    // The file chooser gives '/' paths here; a '\' path still cuts at its last separator.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    QString name = path.mid(cut + 1);
    name.remove(extension);
    return name.isEmpty() ? QStringLiteral("导入规则") : name;
}
