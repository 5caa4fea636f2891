#include "app/presenters/tools/ping_latency.h"

#include <QRegularExpression>
#include <QStringList>

std::optional<QString> parsePingLatency(const QString& output)
{
    // The Chinese words are written as code points: the word for time as it reads after a wrong
    // decoding (U+93C3 U+5815 U+68FF), the mis-decoded full-width colon (U+951B), and the word
    // for average (U+5E73 U+5747).
    static const QRegularExpression replyTime(
        QStringLiteral("(?:time|\\x{93c3}\\x{5815}\\x{68ff})\\s*[<=>\\x{951b}?=]?\\s*([0-9]+(?:\\.[0-9]+)?)\\s*ms"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression average(QStringLiteral("(?:Average|\\x{5e73}\\x{5747})\\s*[:=]?\\s*([0-9]+(?:\\.[0-9]+)?)\\s*ms"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression statistics(QStringLiteral("packets transmitted"), QRegularExpression::CaseInsensitiveOption);

    QStringList lines = output.split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) { return statistics.match(line).hasMatch(); });
    const QString text = lines.join(QLatin1Char('\n'));
    for (const QRegularExpression* pattern : { &replyTime, &average }) {
        const QRegularExpressionMatch match = pattern->match(text);
        if (match.hasMatch())
            return match.captured(1) + QStringLiteral(" ms");
    }
    return std::nullopt;
}
