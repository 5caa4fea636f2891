#include "app/shell/navigator.h"

#include "app/shell/modal_route.h"

Navigator::Navigator(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
}

void Navigator::push(QWidget* page)
{
    if (QWidget* current = currentPage())
        current->hide();
    page->setParent(this);
    page->setGeometry(rect());
    m_pages.append(page);
    page->show();
    page->lower();
    emit routesChanged();
}

bool Navigator::pop()
{
    if (m_pages.size() <= 1)
        return false;
    QWidget* page = m_pages.takeLast();
    // Deleted later: the pop may come from a control on that very page.
    if (page) {
        page->hide();
        page->deleteLater();
    }
    if (QWidget* current = currentPage())
        current->show();
    emit routesChanged();
    return true;
}

QWidget* Navigator::currentPage() const
{
    for (auto it = m_pages.crbegin(); it != m_pages.crend(); ++it)
        if (*it)
            return *it;
    return nullptr;
}

void Navigator::setHome(QWidget* page)
{
    for (const auto& p : std::as_const(m_pages)) {
        if (p) {
            p->hide();
            p->deleteLater();
        }
    }
    m_pages.clear();
    push(page);
}

Future<QVariant> Navigator::pushModal(ModalRoute* route)
{
    Completer<QVariant> done;
    route->setParent(this);
    route->setGeometry(rect());
    m_modals.append(route);
    route->show();
    route->raise();
    QPointer<ModalRoute> guard(route);
    connect(route, &ModalRoute::closed, this, [this, guard, done](const QVariant& result) mutable {
        m_modals.removeAll(guard);
        if (guard) {
            guard->hide();
            guard->deleteLater();
        }
        emit routesChanged();
        done.complete(result);
    });
    emit routesChanged();
    return done.future();
}

QList<ModalRoute*> Navigator::modalRoutes() const
{
    QList<ModalRoute*> list;
    for (const auto& m : m_modals)
        if (m && !m->isClosed())
            list.append(m);
    return list;
}

ModalRoute* Navigator::topModal() const
{
    const auto list = modalRoutes();
    return list.isEmpty() ? nullptr : list.last();
}

Navigator* Navigator::of(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w)))
            return nav;
        if (auto* nav = w->findChild<Navigator*>(QString(), Qt::FindDirectChildrenOnly))
            return nav;
    }
    return nullptr;
}

void Navigator::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (const auto& p : std::as_const(m_pages))
        if (p)
            p->setGeometry(rect());
    for (const auto& m : std::as_const(m_modals))
        if (m)
            m->setGeometry(rect());
}
