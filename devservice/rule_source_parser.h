#pragma once

// devservice's reading of a rule-set source a subscription URL points at: a Clash "payload:"
// list, classical "TYPE,value[,ACTION]" lines or a plain list of domains. Each rule becomes
// a host in the service's prefixed form and an action ("direct", "proxy", "block"), or no
// action when the line names none.

#include <optional>
#include <string>
#include <vector>

namespace devservice {

struct ParsedRuleSource {
    struct Item {
        std::string host;
        std::string action; // empty: the subscription's default applies
    };
    std::string format; // "clash_provider", "surge" or "domain_list"
    std::vector<Item> entries;
};

// None when no line of the text is a rule.
std::optional<ParsedRuleSource> parseRuleSource(const std::string& text);

} // namespace devservice
