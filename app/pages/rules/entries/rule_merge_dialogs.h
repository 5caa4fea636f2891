#pragma once

// The two questions of a rule-file merge on the entries page: what rules without an action of
// their own become, and whether to merge what the file holds.

#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/runtime/future.h"

#include <optional>

class QWidget;

// "无动作规则默认如何处理？": direct, block or proxy; nothing when cancelled or dismissed.
Future<std::optional<RuleEntryAction>> askDefaultRuleAction(const QWidget* context);
// "确认合并规则文件" over the file's summary; true only for "本地生效并同步".
Future<bool> confirmMergeImport(const QWidget* context, const RuleFileParseResult& result);
