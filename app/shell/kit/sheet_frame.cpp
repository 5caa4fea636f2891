#include "app/shell/kit/sheet_frame.h"

#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"

#include <QScrollArea>

#include <QVBoxLayout>
#include <algorithm>

SheetFrame::SheetFrame(QWidget* content, double cornerRadius, int inset, QWidget* parent)
    : RoundedBox(parent)
    , m_inset(inset)
{
    setObjectName(QStringLiteral("sheet_frame"));
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border));
    setRadius(cornerRadius);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(inset, inset, inset, inset);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setWidget(content);
    content->setAutoFillBackground(false);
    layout->addWidget(m_scroll);
}

QSize SheetFrame::sizeHint() const
{
    const QSize content = m_scroll->widget() ? m_scroll->widget()->sizeHint() : QSize();
    return QSize(520, content.height() + 2 * m_inset);
}

ShownSheet showSheet(const QWidget* context, QWidget* content, bool barrierDismissible)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        delete content;
        return { nullptr, Future<QVariant>::ready(QVariant()) };
    }
    auto* frame = new SheetFrame(content);
    auto placement = [](const QRect& area, QWidget* panel) {
        const QRect room = area.adjusted(20, 24, -20, -24);
        const int width = qMin(520, room.width());
        const int height = std::min({ panel->sizeHint().height(), int(area.height() * 0.84), room.height() });
        QRect r(0, 0, width, height);
        r.moveCenter(area.center());
        return r;
    };
    auto* route = new ModalRoute(frame, ModalRoute::kDialogBarrier, barrierDismissible, placement);
    return { route, navigator->pushModal(route) };
}
