/*
 * Reads invite replies in two stages. normalizeInviteInfo checks a reply strictly and reduces it
 * to a record with three keys, and InviteFigures::fromRecord reads such a record leniently,
 * converting texts instead of throwing. The code it finds then goes through inviteLinkFor to
 * become the registration link. The functions share no state, and a field holding null is read
 * like a missing one.
 */
#include "app/support/invite_info.h"

#include <QUrl>

#include <cmath>

namespace {

QString inviteInfoTextForm(const Json& value)
{
    if (value.is_null())
        return QString();
    if (value.is_string())
        return toQString(value.get<std::string>());
    return toQString(value.dump());
}

// The pointer refers into the reply, so it is valid only while the reply lives unchanged. A
// missing key and an explicit null both give nullptr, which lets callers chain a second key.
const Json* inviteInfoPresent(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    return it == reply.end() || it->is_null() ? nullptr : &*it;
}

} // namespace

Json normalizeInviteInfo(const Json& reply)
{
    QString code;
    const auto codes = reply.find("codes");
    // A non-empty "codes" list wins and only its first element is used. An empty list falls
    // through: "codes" [] with "code" "A1" gives "A1".
    if (codes != reply.end() && codes->is_array() && !codes->empty())
        code = inviteInfoTextForm(codes->front());
    else if (const Json* single = inviteInfoPresent(reply, "code"))
        code = inviteInfoTextForm(*single);

    qint64 count = 0;
    const Json* countValue = inviteInfoPresent(reply, "count");
    // "invite_num" and "payback_sum" are also the record's own keys, so a record normalized a
    // second time keeps its figures.
    if (!countValue)
        countValue = inviteInfoPresent(reply, "invite_num");
    if (countValue) {
        // A count such as 3.0 is refused too, because it is held as a floating-point number.
        if (!countValue->is_number_integer())
            throw InviteFormatError(QStringLiteral("the invite count is not an integer"));
        count = countValue->get<qint64>();
    }

    double commission = 0.0;
    const Json* commissionValue = inviteInfoPresent(reply, "commission");
    if (!commissionValue)
        commissionValue = inviteInfoPresent(reply, "payback_sum");
    if (commissionValue) {
        if (!commissionValue->is_number())
            throw InviteFormatError(QStringLiteral("the commission is not a number"));
        commission = commissionValue->get<double>();
    }

    Json record = Json::object();
    record["invite_num"] = count;
    record["payback_sum"] = commission;
    record["code"] = toJson(code);
    return record;
}

PanelType classifyPanelType(const QString& panelType)
{
    if (panelType.isEmpty())
        return PanelType::ssPanelMetron;
    const QString lower = panelType.toLower();
    if (lower == QLatin1String("v2board") || lower == QLatin1String("xboard"))
        return PanelType::v2boardFamily;
    if (lower == QLatin1String("sspanel"))
        return PanelType::ssPanelMetron;
    if (lower.contains(QLatin1String("v2board")) || lower.contains(QLatin1String("xboard")))
        return PanelType::v2boardFamily;
    // Names that match nothing land here with the empty one, and
    // InvitePageModel::supportsGeneration then answers false for them.
    return PanelType::ssPanelMetron;
}

InviteFigures InviteFigures::fromRecord(const Json& record)
{
    InviteFigures figures;
    if (const Json* count = inviteInfoPresent(record, "invite_num")) {
        // Text is converted rather than refused: "7" gives 7, and "abc" gives 0 because a failed
        // conversion returns 0.
        if (count->is_number_integer())
            figures.inviteCount = count->get<qint64>();
        else
            figures.inviteCount = inviteInfoTextForm(*count).toLongLong();
    }
    if (const Json* sum = inviteInfoPresent(record, "payback_sum")) {
        if (sum->is_number())
            figures.commission = sum->get<double>();
        else
            figures.commission = inviteInfoTextForm(*sum).toDouble();
    }
    if (const Json* code = inviteInfoPresent(record, "code")) {
        // The code may also sit one level deeper, in an object with its own "code"; without that
        // key the result is empty.
        if (code->is_object())
            figures.code = code->contains("code") ? inviteInfoTextForm((*code)["code"]) : QString();
        else
            figures.code = inviteInfoTextForm(*code);
    }
    return figures;
}

QString generatedInviteCode(const Json& reply)
{
    const Json* code = inviteInfoPresent(reply, "code");
    if (!code)
        return QString();
    if (!code->is_string())
        throw InviteFormatError(QStringLiteral("the generated invite code is not a text"));
    return toQString(code->get<std::string>());
}

QString inviteLinkFor(const std::optional<QString>& inviteDomain, const QString& code)
{
    if (code.isEmpty() || !inviteDomain)
        return QString();
    QString base = inviteDomain->trimmed();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Checked after trimming, since a domain of only blanks or a single "/" becomes empty just
    // here.
    if (base.isEmpty())
        return QString();
    // The code is the service's text: encoded, it cannot add parameters or leave the query.
    return base + QStringLiteral("/#/auth/register?code=") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

QString formatCommission(double commission)
{
    const double rounded = std::round(commission);
    // Rounding -0.4 gives negative zero, which would print as "-0"; comparing with 0.0 catches it
    // and prints "0". 2.5 prints as "3".
    return QStringLiteral("¥") + QString::number(rounded == 0.0 ? 0.0 : rounded, 'f', 0);
}
