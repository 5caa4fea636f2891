#include "app/pages/rules/list/rule_import_summary.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr qsizetype kSamplesShown = 20;

} // namespace

QString RuleImportSummary::countsLine(const RuleFileParseResult& r)
{
    QStringList parts;
    if (r.localOnlyCount > 0)
        parts << QStringLiteral("仅本机生效 ") + QString::number(r.localOnlyCount);
    if (r.duplicateLines > 0)
        parts << QStringLiteral("重复 ") + QString::number(r.duplicateLines);
    if (r.skippedLines > 0)
        parts << QStringLiteral("跳过注释/指令 ") + QString::number(r.skippedLines);
    if (!r.rejectedLines.isEmpty())
        parts << QStringLiteral("无法识别 ") + QString::number(r.rejectedLines.size());
    if (r.serverFoldedCount > 0)
        parts << QStringLiteral("云端合并 ") + QString::number(r.serverFoldedCount);
    return parts.join(QStringLiteral(" · "));
}

QList<RuleImportSummary::DetailGroup> RuleImportSummary::detailGroups(const RuleFileParseResult& r)
{
    QList<DetailGroup> groups;
    auto add = [&groups](const char* title, const QStringList& list, int total, bool showTotal) {
        if (!list.isEmpty())
            groups.append(DetailGroup { QString::fromUtf8(title), list.mid(0, kSamplesShown), total, showTotal });
    };
    add("仅本机生效 · 不会同步到云端", r.serverRejectedLines, r.localOnlyCount, true);
    add("云端会合并 · 动作以先出现的那条为准", r.serverFoldedConflicts, int(r.serverFoldedConflicts.size()), false);
    add("本机不支持的指令 · 已跳过", r.skippedDirectiveSamples, int(r.skippedDirectiveSamples.size()), false);
    add("无法识别 · 已跳过", r.rejectedLines, int(r.rejectedLines.size()), true);
    return groups;
}

QStringList RuleImportSummary::detailLines(const DetailGroup& g)
{
    QStringList lines;
    lines << g.title + QStringLiteral("（")
            + (g.showTotal ? QString::number(g.total) + QStringLiteral(" 条")
                           : QStringLiteral("示例 ") + QString::number(g.samples.size()) + QStringLiteral(" 条"))
            + QStringLiteral("）");
    for (const QString& s : g.samples)
        lines << QStringLiteral("· ") + s;
    if (g.showTotal && g.total > g.samples.size())
        lines << QStringLiteral("· 还有 ") + QString::number(g.total - g.samples.size()) + QStringLiteral(" 条未展示");
    return lines;
}

RuleImportSummary::RuleImportSummary(const RuleFileParseResult& result, const QString& note, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("rule_import_summary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* headline = new ThemedLabel(QStringLiteral("可导入 ") + QString::number(result.entries.size()) + QStringLiteral(" 条"),
        role::of(&AppColors::textPrimary), 15, 700, this);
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
        m_toggleText = new ThemedLabel(QStringLiteral("查看明细"), role::of(&AppColors::accent), 13, 600, toggleContent);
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
        footer << QStringLiteral("「仅本机生效」的规则不会同步到云端；云端同步完成后，重启应用会以云端副本为准，这批规则需要重新导入。");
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
    m_toggleText->setText(m_expanded ? QStringLiteral("收起明细") : QStringLiteral("查看明细"));
    m_toggleIcon->setCodePoint(m_expanded ? AppIcon::expandLess : AppIcon::expandMore);
}
