#pragma once

// The user's invite figures as the service reports them ("invite.info"), the record the
// session cache keeps of them, the operator's panel family (which decides whether a new
// code can be generated) and the registration link built from the invite domain and code.
//
// Pure functions; any thread.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

// A reply field of the wrong type; it fails the operation like a request error.
class InviteFormatError : public AppError {
public:
    explicit InviteFormatError(const QString& message)
        : AppError(QStringLiteral("invite_format"), message)
    {
    }
};

enum class PanelType { v2boardFamily, ssPanelMetron };

// {"invite_num", "payback_sum", "code"} from an "invite.info" reply.
Json normalizeInviteInfo(const Json& reply);

PanelType classifyPanelType(const QString& panelType);

// What the page shows of a normalized record.
struct InviteFigures {
    qint64 inviteCount = 0;
    double commission = 0.0;
    QString code;

    static InviteFigures fromRecord(const Json& record);
};

// "invite.generate"'s "code": empty when absent or null, InviteFormatError when not a text.
QString generatedInviteCode(const Json& reply);

// The invite domain, trimmed and without one trailing "/", then "/#/auth/register?code=" and
// the percent-encoded code; empty without a domain or a code.
QString inviteLinkFor(const std::optional<QString>& inviteDomain, const QString& code);

// "¥" and the commission rounded half away from zero.
QString formatCommission(double commission);
