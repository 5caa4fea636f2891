/*
 * Turns the system's product name and kernel release into comparable numbers and report texts.
 * current() feeds fromTexts once and keeps the result for the process, while the text methods
 * derive their answers from the stored fields.
 */
#include "app/identity/os_version.h"

#include <QRegularExpression>
#include <QSysInfo>

OsVersion OsVersion::fromTexts(const QString& prettyName, const QString& kernelRelease)
{
    OsVersion v;
    v.productName = prettyName.trimmed();
    v.kernelRelease = kernelRelease.trimmed();
    static const QRegularExpression numbers(QStringLiteral(R"(^(\d+)\.(\d+)(?:\.(\d+))?)"));
    const QRegularExpressionMatch m = numbers.match(v.kernelRelease);
    if (m.hasMatch()) {
        // "6.1.0-18-amd64" gives 6, 1 and 0; for "6.1" the third group is empty and toInt() yields
        // 0.
        v.major = m.captured(1).toInt();
        v.minor = m.captured(2).toInt();
        v.build = m.captured(3).toInt();
    }
    return v;
}

const OsVersion& OsVersion::current()
{
    static const OsVersion version = [] {
        // Qt reads PRETTY_NAME of os-release; without one it falls back to a text of its own.
        const bool known = QSysInfo::productType() != QLatin1String("unknown");
        return fromTexts(known ? QSysInfo::prettyProductName() : QString(), QSysInfo::kernelVersion());
    }();
    return version;
}

QString OsVersion::fingerprintText() const
{
    if (productName.isEmpty())
        return QString();
    if (kernelRelease.isEmpty())
        return productName;
    return productName + QStringLiteral(" Build ") + kernelRelease;
}

QString OsVersion::shortProductName() const
{
    // Neither a digit nor "(" may come before the number, so "Debian GNU/Linux 12 (bookworm)" is
    // cut after 12, while a name with "(" ahead of its first digit comes back whole.
    static const QRegularExpression line(QStringLiteral(R"(^[^\d(]*\d+(?:\.\d+)*)"));
    const QRegularExpressionMatch m = line.match(productName);
    return m.hasMatch() ? m.captured(0).trimmed() : productName;
}
