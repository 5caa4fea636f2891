#include "app/shell/home/node_rate_label.h"

#include <QRegularExpression>

#include <cmath>

namespace {
// Case-sensitive, as the service's names use both "x" and "X" on purpose.
const QRegularExpression& numberBeforeMark()
{
    // cjk-ok: "倍" is a rate mark the service writes in node names; it is matched, never shown
    static const QRegularExpression re(QStringLiteral("(^|[^\\d.])(\\d+(?:[\\.,]\\d+)?)\\s*(?:[xX倍])"));
    return re;
}

const QRegularExpression& numberAfterMark()
{
    // cjk-ok: "倍" is a rate mark the service writes in node names; it is matched, never shown
    static const QRegularExpression re(QStringLiteral("(?:[xX倍])\\s*(\\d+(?:[\\.,]\\d+)?)"));
    return re;
}

std::optional<double> parseReal(QString text)
{
    text.replace(u',', u'.');
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The field names a node document may carry its rate under.
const char* const kRateKeys[] = { "rate", "node_rate", "nodeRate", "transfer_rate", "transferRate", "traffic_multiplier",
    "trafficMultiplier", "traffic_ratio", "trafficRatio", "traffic_rate", "trafficRate", "ratio",
    // cjk-ok: a field name of the service's node documents
    "倍率" };
} // namespace

std::optional<QString> formatRateMultiplier(std::optional<double> value)
{
    if (!value || !std::isfinite(*value) || *value <= 0 || std::abs(*value - 1) < 0.0001)
        return std::nullopt;
    if (*value == std::floor(*value))
        return QString::number(qint64(*value)) + u'x';
    QString text = QString::number(*value, 'f', 2);
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text + u'x';
}

std::optional<QString> parseRateFromText(const QString& text)
{
    QString number;
    if (const auto m = numberBeforeMark().match(text); m.hasMatch())
        number = m.captured(2);
    else if (const auto n = numberAfterMark().match(text); n.hasMatch())
        number = n.captured(1);
    else
        return std::nullopt;
    return formatRateMultiplier(parseReal(number));
}

std::optional<QString> rateLabelFromOptions(const Json& options)
{
    if (!options.is_object())
        return std::nullopt;
    for (const char* key : kRateKeys) {
        const auto it = options.find(key);
        if (it == options.end() || it->is_null())
            continue;
        std::optional<QString> label;
        if (it->is_number()) {
            label = formatRateMultiplier(it->get<double>());
        } else {
            const QString text
                = it->is_string() ? QString::fromStdString(it->get<std::string>()).trimmed() : QString::fromStdString(it->dump()).trimmed();
            if (text.isEmpty())
                continue;
            label = parseRateFromText(text);
            if (!label)
                label = formatRateMultiplier(parseReal(text));
        }
        if (label)
            return label;
    }
    return std::nullopt;
}

std::optional<QString> nodeRateLabel(const ServerNode& node)
{
    if (auto label = rateLabelFromOptions(node.options()))
        return label;
    return parseRateFromText(node.name());
}
