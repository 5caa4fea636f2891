#pragma once

// The frame of sheets: a panel at most 520 wide and 84 % of the window high whose content
// scrolls inside it when taller.

#include "app/runtime/future.h"
#include "app/shell/kit/rounded_box.h"

#include <QVariant>

class QScrollArea;

class SheetFrame : public RoundedBox {
    Q_OBJECT
public:
    SheetFrame(QWidget* content, double cornerRadius = 20, int inset = 24, QWidget* parent = nullptr);
    QScrollArea* scrollArea() const { return m_scroll; }
    QSize sizeHint() const override;

private:
    QScrollArea* m_scroll;
    int m_inset;
};

struct ShownSheet {
    class ModalRoute* route = nullptr;
    Future<QVariant> result;
};
// Shows the sheet over the navigator above context, with insets 20 x 24 from the window.
ShownSheet showSheet(const QWidget* context, QWidget* content, bool barrierDismissible = true);
