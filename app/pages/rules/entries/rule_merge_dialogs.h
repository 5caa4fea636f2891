#pragma once

// The merge question of a rule-file merge on the entries page (the default-action question is
// the list page's dialog with this page's note).

#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/routing/rule_sets/rule_merge_import.h"
#include "app/runtime/future.h"

#include <optional>

class QWidget;

// The merge confirmation over the file's summary; true only for its confirm choice.
Future<bool> confirmMergeImport(const QWidget* context, const RuleFileParseResult& result);

// The toast of a finished merge: the merged count, with the local-only and skipped counts when
// there are any.
QString ruleMergeSuccessText(const QWidget* context, const RuleMergeSummary& summary);
