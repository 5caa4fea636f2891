#include "app/plans/plan_list_model.h"

QVariant PlanListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Plan& plan = m_plans.at(index.row());
    if (role == NameRole || role == Qt::DisplayRole)
        return plan.name;
    if (role == IdRole)
        return plan.id;
    return {};
}

void PlanListModel::setPlans(const QList<Plan>& plans)
{
    beginResetModel();
    m_plans = plans;
    endResetModel();
}
