#pragma once

// The named query operations' tables: the generation-3 authenticated reads, the reads whose
// replies are decoded on a worker, the rule-set operations, and the reply size limit of each
// operation.

#include <QString>
#include <QStringList>

namespace QueryOperations {

const QStringList& v3ReadSet();
const QStringList& offMainThreadSet();
const QStringList& ruleOperationSet();

inline bool isV3Read(const QString& op)
{
    return v3ReadSet().contains(op);
}

// Bytes of the UTF-8 reply text an operation may answer.
qint64 maxResponseBytesForOp(const QString& op);
// A name that begins "user." and contains "rule_", or is "user.routing_rules".
bool isRoutingRulesOp(const QString& op);

} // namespace QueryOperations
