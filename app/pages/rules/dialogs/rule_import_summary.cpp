#include "app/pages/rules/dialogs/rule_import_summary.h"

#include "app/pages/rules/texts/rule_texts.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr qsizetype kSamplesShown = 20;

} // namespace

QString RuleImportSummary::countsLine(const RuleFileParseResult& r)
{
    const AppLocalizations& t = AppLocalizations::of();
    QStringList parts;
    if (r.localOnlyCount > 0)
        parts << t.importLocalOnlyCount(r.localOnlyCount);
    if (r.duplicateLines > 0)
        parts << t.importDuplicateCount(r.duplicateLines);
    if (r.skippedLines > 0)
        parts << t.importSkippedCount(r.skippedLines);
    if (!r.rejectedLines.isEmpty())
        parts << t.importRejectedCount(int(r.rejectedLines.size()));
    if (r.serverFoldedCount > 0)
        parts << t.importFoldedCount(r.serverFoldedCount);
    return parts.join(QStringLiteral(" · "));
}

QList<RuleImportSummary::DetailGroup> RuleImportSummary::detailGroups(const RuleFileParseResult& r)
{
    QList<DetailGroup> groups;
    auto add = [&groups](const QString& title, const QStringList& list, int total, bool showTotal) {
        if (!list.isEmpty())
            groups.append(DetailGroup { title, list.mid(0, kSamplesShown), total, showTotal });
    };
    const AppLocalizations& t = AppLocalizations::of();
    add(t.importGroupLocalOnly(), ruleLineRefusalTexts(t, r.serverRejectedLines), r.localOnlyCount, true);
    add(t.importGroupFolded(), ruleFoldConflictTexts(t, r.serverFoldedConflicts), int(r.serverFoldedConflicts.size()), false);
    add(t.importGroupDirectives(), r.skippedDirectiveSamples, int(r.skippedDirectiveSamples.size()), false);
    add(t.importGroupRejected(), r.rejectedLines, int(r.rejectedLines.size()), true);
    return groups;
}

QStringList RuleImportSummary::detailLines(const DetailGroup& g)
{
    const AppLocalizations& t = AppLocalizations::of();
    QStringList lines;
    lines << (g.showTotal ? t.importGroupTotal(g.title, g.total) : t.importGroupSamples(g.title, int(g.samples.size())));
    for (const QString& s : g.samples)
        lines << QStringLiteral("· ") + s;
    if (g.showTotal && g.total > g.samples.size())
        lines << t.importMoreNotShown(int(g.total - g.samples.size()));
    return lines;
}

RuleImportSummary::RuleImportSummary(const RuleFileParseResult& result, const QString& note, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("rule_import_summary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* headline = new ThemedLabel(
        AppLocalizations::of(this).importableCount(int(result.entries.size())), role::of(&AppColors::textPrimary), 15, 700, this);
    headline->setObjectName(QStringLiteral("rule_import_summary_headline"));
    column->addWidget(headline);

    const QString counts = countsLine(result);
    if (!counts.isEmpty()) {
        auto* line = new ThemedLabel(counts, role::of(&AppColors::textSecondary), 13, 400, this);
        line->setObjectName(QStringLiteral("rule_import_summary_counts"));
        line->setWordWrap(true);
        column->addWidget(line);
    }

    const QList<DetailGroup> groups = detailGroups(result);
    if (!groups.isEmpty()) {
        auto* toggleContent = new QWidget;
        auto* toggleRow = new QHBoxLayout(toggleContent);
        toggleRow->setContentsMargins(0, 2, 0, 2);
        toggleRow->setSpacing(4);
        m_toggleIcon = new IconView(AppIcon::expandMore, 18, role::of(&AppColors::accent), toggleContent);
        toggleRow->addWidget(m_toggleIcon);
        m_toggleText = new ThemedLabel(AppLocalizations::of(this).showDetails(), role::of(&AppColors::accent), 13, 600, toggleContent);
        toggleRow->addWidget(m_toggleText);
        toggleRow->addStretch(1);
        QPointer<RuleImportSummary> self(this);
        TapSurface::Options options;
        options.onTap = [self] {
            if (self)
                self->toggle();
        };
        auto* toggleButton = new TapSurface(toggleContent, options, this);
        toggleButton->setObjectName(QStringLiteral("rule_import_summary_toggle"));
        column->addWidget(toggleButton);

        m_details = new QWidget(this);
        m_details->setObjectName(QStringLiteral("rule_import_summary_details"));
        auto* details = new QVBoxLayout(m_details);
        details->setContentsMargins(0, 0, 0, 0);
        details->setSpacing(2);
        for (const DetailGroup& g : groups) {
            const QStringList lines = detailLines(g);
            for (qsizetype i = 0; i < lines.size(); ++i) {
                auto* label = new ThemedLabel(
                    lines.at(i), role::of(i == 0 ? &AppColors::textPrimary : &AppColors::textSecondary), 12, i == 0 ? 600 : 400, m_details);
                label->setWordWrap(true);
                details->addWidget(label);
            }
        }
        m_details->setVisible(false);
        column->addWidget(m_details);
    }

    column->addSpacing(6);
    QStringList footer;
    if (result.localOnlyCount > 0)
        footer << AppLocalizations::of(this).importLocalOnlyFooter();
    if (!note.isEmpty())
        footer << note;
    auto* footerLabel = new ThemedLabel(footer.join(QLatin1Char('\n')), role::of(&AppColors::textMuted), 12, 400, this);
    footerLabel->setObjectName(QStringLiteral("rule_import_summary_footer"));
    footerLabel->setWordWrap(true);
    column->addWidget(footerLabel);
}

void RuleImportSummary::toggle()
{
    if (!m_details)
        return;
    m_expanded = !m_expanded;
    m_details->setVisible(m_expanded);
    m_toggleText->setText(m_expanded ? AppLocalizations::of(this).hideDetails() : AppLocalizations::of(this).showDetails());
    m_toggleIcon->setCodePoint(m_expanded ? AppIcon::expandLess : AppIcon::expandMore);
}
