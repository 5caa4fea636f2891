#pragma once

// Asks for one rule of a user-managed group: a host pattern and its action (proxy at first).
// The host is not checked beyond being non-empty; the entries page and the rule parsing
// decide what it means. The dialog stores nothing. Texts are shown as written in every locale.
//
// Keys (objectName): "add_rule_entry_dialog", "add_rule_entry_host", the segments
// "add_rule_entry_action_direct", "add_rule_entry_action_proxy", "add_rule_entry_action_block",
// the buttons "add_rule_entry_cancel" and "add_rule_entry_add".

#include "app/routing/rule_sets/rule_entry.h"
#include "app/runtime/future.h"

#include <QWidget>

#include <functional>
#include <optional>

class DialogActionButton;
class RuleActionSelector;
class ThemedTextField;

// The entry (host trimmed, key lower-cased) or nothing.
Future<std::optional<RuleEntry>> showAddRuleEntryDialog(const QWidget* context);

class AddRuleEntryDialog : public QWidget {
    Q_OBJECT
public:
    explicit AddRuleEntryDialog(std::function<void(std::optional<RuleEntry>)> onDone, QWidget* parent = nullptr);

    RuleEntryAction action() const { return m_action; }

private:
    void render();
    void submit();

    std::function<void(std::optional<RuleEntry>)> m_onDone;
    RuleEntryAction m_action = RuleEntryAction::proxy;
    ThemedTextField* m_host = nullptr;
    RuleActionSelector* m_selector = nullptr;
    DialogActionButton* m_add = nullptr;
};
