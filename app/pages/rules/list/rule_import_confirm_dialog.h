#pragma once

// The last step before a rule file becomes a group: its name (1 to 64 characters, prefilled
// with the file's suggested name) above the summary of what the file holds.
//
// Keys: "rule_import_confirm_dialog", "rule_import_name", "rule_import_cancel",
// "rule_import_confirm", and the summary's own keys.

#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/runtime/future.h"

#include <QWidget>

#include <functional>
#include <optional>

class AppTextField;

class RuleImportConfirmDialog : public QWidget {
    Q_OBJECT
public:
    RuleImportConfirmDialog(const QString& suggestedName, const RuleFileParseResult& result,
        std::function<void(std::optional<QString>)> onResult, QWidget* parent = nullptr);

private:
    void confirm();

    std::function<void(std::optional<QString>)> m_onResult;
    AppTextField* m_name = nullptr;
};

// The trimmed name when confirmed; nothing when cancelled or dismissed.
Future<std::optional<QString>> confirmFileImport(const QWidget* context, const QString& suggestedName, const RuleFileParseResult& result);
