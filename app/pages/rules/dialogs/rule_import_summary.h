#pragma once

// What a rule file holds, shown before it is imported: how many rules can be imported, what
// was skipped or folded, and on request examples of each kind. Chinese only.
//
// Keys: "rule_import_summary", "rule_import_summary_headline", "rule_import_summary_counts",
// "rule_import_summary_toggle", "rule_import_summary_details", "rule_import_summary_footer".
//
// Threads: main thread.

#include "app/routing/rule_sets/rule_file_parser.h"

#include <QWidget>

class ThemedLabel;
class IconView;

class RuleImportSummary : public QWidget {
    Q_OBJECT
public:
    struct DetailGroup {
        QString title;
        QStringList samples; // the first 20
        int total = 0;
        bool showTotal = false;
    };

    RuleImportSummary(const RuleFileParseResult& result, const QString& note, QWidget* parent = nullptr);

    // The parts of the counts line, in order; empty when there is nothing to count.
    static QString countsLine(const RuleFileParseResult& result);
    static QList<DetailGroup> detailGroups(const RuleFileParseResult& result);
    // The lines of one group as the details show them: header, samples, what was left out.
    static QStringList detailLines(const DetailGroup& group);

    bool isExpanded() const { return m_expanded; }
    void toggle();

private:
    bool m_expanded = false;
    QWidget* m_details = nullptr;
    ThemedLabel* m_toggleText = nullptr;
    IconView* m_toggleIcon = nullptr;
};
