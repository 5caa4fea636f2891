#pragma once

// One rule of a user-managed group: the rule text as written and its action.

#include "app/routing/rule_sets/rule_subscription_enums.h"
#include "app/runtime/json.h"

#include <QList>
#include <QString>

struct RuleEntry {
    RuleEntry() = default;
    RuleEntry(QString host, RuleEntryAction action, bool deliverable = true)
        : host(std::move(host))
        , action(action)
        , deliverable(deliverable)
        , hostLower(this->host.toLower())
    {
    }

    QString host;
    RuleEntryAction action = RuleEntryAction::direct;
    // Whether the service delivers the entry to the core; read, never written.
    bool deliverable = true;
    QString hostLower;

    // {"host", "action", "deliverable"?}: a text host trimmed, another value's text form as
    // it is, none the empty text. Throws RuleFormatError for an unknown action.
    static RuleEntry fromJson(const Json& value);
    // {"host", "action"}.
    Json toJson() const;

    bool operator==(const RuleEntry& other) const
    {
        return host == other.host && action == other.action && deliverable == other.deliverable;
    }
};

using RuleEntryList = QList<RuleEntry>;

// A JSON list of entry objects; not a list gives none. Throws RuleFormatError for an element
// that is not an object or carries an unknown action.
RuleEntryList ruleEntriesFromJson(const Json* value);
Json ruleEntriesToJson(const RuleEntryList& entries);
