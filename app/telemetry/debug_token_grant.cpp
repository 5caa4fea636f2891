/*
 * Turns a loosely typed JSON reply into a grant and answers how long that grant still lasts.
 * fromReply leaves a field unset when its value has the wrong type instead of throwing; isValid
 * then judges the form alone, and remaining brings in the current time. Callers need both, because
 * a well-formed token may already have expired.
 */
#include "app/telemetry/debug_token_grant.h"

#include <QRegularExpression>

#include <cmath>

DebugTokenGrant DebugTokenGrant::fromReply(const Json& reply)
{
    DebugTokenGrant grant;
    if (!reply.is_object())
        return grant;
    const Json valid = reply.value("valid", Json());
    // Only a JSON true counts; the text "true" or the number 1 leaves the grant invalid.
    grant.valid = valid.is_boolean() && valid.get<bool>();
    const Json token = reply.value("debug_token", Json());
    if (token.is_string())
        grant.debugToken = toQString(token.get<std::string>());
    const Json expires = reply.value("expires_in", Json());
    std::optional<qint64> seconds;
    // Large values are capped at 2^30 = 1073741824 s before the conversion, and fractions are cut,
    // so 600.9 gives 600 and 0.5 gives 0, which sets no lifetime. The finite checks keep infinity
    // and not-a-number out of the cast to an integer, which has no defined result for them.
    if (expires.is_number_integer())
        seconds = expires.is_number_unsigned() ? qint64(std::min<std::uint64_t>(expires.get<std::uint64_t>(), 1u << 30))
                                               : expires.get<qint64>();
    else if (expires.is_number_float() && std::isfinite(expires.get<double>()))
        seconds = qint64(std::min(expires.get<double>(), double(1 << 30)));
    else if (expires.is_string()) {
        bool ok = false;
        const double parsed = toQString(expires.get<std::string>()).trimmed().toDouble(&ok);
        if (ok && std::isfinite(parsed))
            seconds = qint64(std::min(parsed, double(1 << 30)));
    }
    if (seconds && *seconds > 0)
        grant.lifetime = std::chrono::seconds(*seconds);
    return grant;
}

bool DebugTokenGrant::matchesTokenPattern(const QString& token)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.[0-9a-fA-F]+\\.[0-9a-fA-F]+$"));
    return pattern.match(token).hasMatch();
}

std::optional<QDateTime> DebugTokenGrant::tokenExpiry(const QString& token)
{
    const qsizetype dot = token.indexOf(QLatin1Char('.'));
    bool ok = false;
    // A number too large for 64 bits clears ok and so gives none. "1000.ab.cd" gives the moment
    // 1000 s after the epoch.
    const qint64 seconds = token.left(dot < 0 ? token.size() : dot).toLongLong(&ok);
    if (!ok || seconds <= 0)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

std::optional<Duration> DebugTokenGrant::timeUntil(const QDateTime& moment, const QDateTime& now)
{
    // The exact moment already counts as passed. An invalid date-time does too, since msecsTo
    // answers 0 for it.
    const qint64 ms = now.msecsTo(moment);
    if (ms <= 0)
        return std::nullopt;
    return Duration(ms);
}

bool DebugTokenGrant::isValid() const
{
    return valid && debugToken && matchesTokenPattern(*debugToken) && tokenExpiry(*debugToken) && lifetime && lifetime->count() > 0;
}

std::optional<Duration> DebugTokenGrant::remaining(const QDateTime& now) const
{
    if (!debugToken || !lifetime)
        return std::nullopt;
    const std::optional<QDateTime> expiry = tokenExpiry(*debugToken);
    if (!expiry)
        return std::nullopt;
    const std::optional<Duration> untilExpiry = timeUntil(*expiry, now);
    if (!untilExpiry)
        return std::nullopt;
    return std::min(*untilExpiry, *lifetime);
}
