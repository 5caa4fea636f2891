/*
 * Counts what happened to each line of a parse and turns the counters into one log line. Every
 * counter but accepted is left out of the text when it is zero.
 */
#include "app/routing/rules/rule_parse_stats.h"

#include "app/log/secure_logger.h"

void RuleParseStats::reject(const QString& text)
{
    ++rejected;
    // The count goes on after the samples are full, so seven rejected lines give rejected=7 with
    // five samples.
    if (rejectedSamples.size() < maxSamples)
        rejectedSamples.append(text.size() > 120 ? text.left(117) + QStringLiteral("...") : text);
}

QString RuleParseStats::logLine() const
{
    // accepted is deliberately absent from this test: 300 native rules that all pass stay silent,
    // while a single comment line among them is enough to produce the line.
    if (rejected == 0 && skippedComments == 0 && skippedDirectives == 0 && clashConverted == 0)
        return {};
    QStringList parts { QStringLiteral("accepted=") + QString::number(accepted) };
    if (clashConverted > 0)
        parts.append(QStringLiteral("clash→v2ray=") + QString::number(clashConverted));
    if (skippedComments > 0)
        parts.append(QStringLiteral("skip(comment)=") + QString::number(skippedComments));
    if (skippedDirectives > 0)
        parts.append(QStringLiteral("skip(directive)=") + QString::number(skippedDirectives));
    if (rejected > 0)
        parts.append(QStringLiteral("rejected=") + QString::number(rejected));
    QString line = QStringLiteral("[RoutingRulesParse] ") + label + QStringLiteral(": ") + parts.join(QLatin1Char(' '));
    if (rejected > 0) {
        QStringList quoted;
        for (const QString& sample : rejectedSamples)
            quoted.append(QLatin1Char('"') + sample + QLatin1Char('"'));
        line += QStringLiteral("; samples=") + quoted.join(QStringLiteral(", "));
    }
    return line;
}

void RuleParseStats::log() const
{
    const QString line = logLine();
    if (!line.isEmpty())
        appLog(line);
}
