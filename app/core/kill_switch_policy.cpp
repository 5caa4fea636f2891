#include "app/core/kill_switch_policy.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

size_t KillSwitchPolicy::hash() const
{
    return hashAll(switchId, reasonCode, reasonMessage, userMessage, engagedAt, autoClearAt, sequence, scope, scopeValue);
}

KillSwitchPolicy KillSwitchPolicy::fromJson(const Json& doc)
{
    return { text(doc, "switch_id"), text(doc, "reason_code"), text(doc, "reason_message"), optionalText(doc, "user_message"),
        integer(doc, "engaged_at"), optionalInteger(doc, "auto_clear_at"), integer(doc, "sequence"), optionalText(doc, "scope"),
        optionalText(doc, "scope_value") };
}
