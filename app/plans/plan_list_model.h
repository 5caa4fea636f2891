#pragma once

// The plans a plan store shows, one row each in the service's order; the store's grid lays
// out one card per row.

#include "app/plans/plan.h"

#include <QAbstractListModel>
#include <QList>

class PlanListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { NameRole = Qt::UserRole + 1, IdRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : int(m_plans.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    void setPlans(const QList<Plan>& plans);
    const QList<Plan>& plans() const { return m_plans; }

private:
    QList<Plan> m_plans;
};
