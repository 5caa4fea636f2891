#pragma once

// A single-choice row of segments, each an icon and a label, for picking a rule action.
// Exactly one segment is selected at any time; tapping another selects it and reports its
// index. Each segment carries its own key (objectName).

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class TapSurface;
class ThemedLabel;

class RuleActionSelector : public QWidget {
    Q_OBJECT
public:
    struct Segment {
        QString label;
        char32_t icon = 0;
        QString key;
    };

    RuleActionSelector(QList<Segment> segments, int selected, std::function<void(int)> onSelect, QWidget* parent = nullptr);

    int selected() const { return m_selected; }
    // The segment under key, or -1.
    int indexOf(const QString& key) const;

private:
    void choose(int index);

    QList<TapSurface*> m_segments;
    QList<ThemedLabel*> m_labels;
    int m_selected;
    std::function<void(int)> m_onSelect;
};
