#pragma once

// A collapsible section of the status pages: a header with the title and a count badge
// ("Loading" until the first list, "None" for an empty one), and when expanded one row per
// item; tapping a row shows the item's details as indented JSON.

#include "app/runtime/json.h"
#include "app/shell/kit/rounded_box.h"

#include <QVariant>

#include <functional>
#include <optional>

class QVBoxLayout;
class ThemedLabel;
class IconView;

class ExpandableStatusPanel : public RoundedBox {
    Q_OBJECT
public:
    using RowBuilder = std::function<QWidget*(QWidget* parent, int place, const QVariant& item, std::function<void()> onTap)>;
    using DetailMapper = std::function<Json(const QVariant& item)>;

    struct Setup {
        QString title;
        char32_t icon = 0;
        std::optional<QList<QVariant>> initialItems;
        RowBuilder rowBuilder;
        DetailMapper detailMapper;
        QString emptyText;
        bool dense = false;
        QString key;
    };

    explicit ExpandableStatusPanel(Setup setup, QWidget* parent = nullptr);

    // A new list from the panel's stream.
    void setItems(const QList<QVariant>& items);
    void toggle();
    bool isExpanded() const { return m_expanded; }
    QString countText() const;
    // Opens the detail dialog of an item.
    void showDetails(const QVariant& item);

private:
    void rebuildBody();

    Setup m_setup;
    std::optional<QList<QVariant>> m_items;
    bool m_expanded = false;
    QWidget* m_header;
    ThemedLabel* m_count;
    IconView* m_chevron;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column;
};
