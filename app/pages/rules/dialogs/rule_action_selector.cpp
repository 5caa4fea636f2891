/*
 * Lays out equally wide segments, one of them selected, and reports a change by its index.
 * m_selected is the state that the colour lambdas share, and each compares it with its own
 * segment's index. A tap runs choose(), which moves m_selected, refreshes the colours and then
 * tells the owner.
 */
#include "app/pages/rules/dialogs/rule_action_selector.h"

#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>

// An out-of-range start is pulled to the nearest segment: with three segments, 5 becomes 2 and -1
// becomes 0. The list needs at least one segment, and the starting choice is not reported through
// onSelect.
RuleActionSelector::RuleActionSelector(QList<Segment> segments, int selected, std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent)
    , m_selected(std::clamp(selected, 0, int(segments.size()) - 1))
    , m_onSelect(std::move(onSelect))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (int i = 0; i < segments.size(); ++i) {
        const Segment& s = segments.at(i);
        auto* box = new RoundedBox;
        box->setRadius(10);
        // Colours follow the selection at paint time, so a new choice only needs a repaint.
        box->setFill([this, i](const AppColors& c) { return i == m_selected ? colorAtPercent(c.accent, 14) : c.surfaceRaised; });
        box->setBorder([this, i](const AppColors& c) { return i == m_selected ? colorAtPercent(c.accent, 45) : c.border; });
        auto* inner = new QHBoxLayout(box);
        inner->setContentsMargins(10, 10, 10, 10);
        inner->setSpacing(6);
        const ColorRole tone = [this, i](const AppColors& c) { return i == m_selected ? c.onAccentTint(0.14) : c.textSecondary; };
        inner->addStretch(1);
        inner->addWidget(new IconView(s.icon, 18, tone, box));
        auto* label = new ThemedLabel(s.label, tone, 14, 600, box);
        inner->addWidget(label);
        // Labels and segments are appended once per pass, so index i means the same segment in
        // both lists.
        m_labels.append(label);
        inner->addStretch(1);
        TapSurface::Options options;
        options.onTap = [this, i] { choose(i); };
        options.semanticLabel = s.label;
        options.cornerRadius = 10;
        options.minimumSize = 40;
        auto* segment = new TapSurface(box, options, this);
        segment->setObjectName(s.key);
        row->addWidget(segment, 1);
        m_segments.append(segment);
    }
}

// Finds a segment by the key it was given as object name; -1 when none has it.
int RuleActionSelector::indexOf(const QString& key) const
{
    for (int i = 0; i < m_segments.size(); ++i)
        if (m_segments.at(i)->objectName() == key)
            return i;
    return -1;
}

void RuleActionSelector::choose(int index)
{
    // Tapping the current segment again neither repaints nor calls m_onSelect.
    if (index == m_selected)
        return;
    m_selected = index;
    // A themed label takes its colour when the role is set, so each one is told again.
    for (int i = 0; i < m_labels.size(); ++i)
        m_labels.at(i)->setColorRole([this, i](const AppColors& c) { return i == m_selected ? c.onAccentTint(0.14) : c.textSecondary; });
    // The search is recursive, so it also reaches the boxes and icons nested inside the segments.
    for (QWidget* w : findChildren<QWidget*>())
        w->update();
    // Called last, so the owner's callback already finds the new selection in place.
    if (m_onSelect)
        m_onSelect(index);
}
