#pragma once

// The route stack of the root application: page routes (one shown at a time) and modal
// routes (dialogs, sheets, side panels) above them. Modal routes close topmost first.
//
// Threads: main thread. routesChanged() after every push and pop.

#include "app/runtime/future.h"

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class ModalRoute;

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);

    // Page routes: the navigator takes ownership; popping hides the page and deletes it once
    // control is back in the event loop (a page may pop itself from one of its controls).
    void push(QWidget* page);
    bool pop();
    QWidget* currentPage() const;
    int pageCount() const { return int(m_pages.size()); }
    // Replaces every page with this one (the home).
    void setHome(QWidget* page);

    // Shows route above the pages; the future completes with the route's result when it
    // closes (an invalid QVariant when dismissed by the barrier), and the route is deleted.
    Future<QVariant> pushModal(ModalRoute* route);
    QList<ModalRoute*> modalRoutes() const;
    ModalRoute* topModal() const;

    // The navigator of the root application above widget; nullptr if none.
    static Navigator* of(const QWidget* widget);

signals:
    void routesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<QPointer<QWidget>> m_pages;
    QList<QPointer<ModalRoute>> m_modals;
};
