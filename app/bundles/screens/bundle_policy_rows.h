#pragma once

// The rows of the policy records in force (protocol templates, packet templates, flow personas,
// scenario policies): one tappable card per record, and the texts behind their labels.

#include "app/runtime/json.h"

#include <QString>

#include <functional>

class QWidget;

enum class BundlePolicyKind { protocolTemplate, packetTemplate, flowPersona, scenarioPolicy };

namespace BundlePolicyRows {

QString policyActivityText(qint64 activeSince, bool chinese, qint64 now);
QString personaKindLabel(const QString& kind, bool chinese);
char32_t personaKindIcon(const QString& kind);
QString schedulerKindLabel(const QString& kind, bool chinese);
// The row's element key: its kind's prefix and the record's id.
QString rowKey(BundlePolicyKind kind, const Json& row);

// A row for the record's JSON (the row writer's form); the whole row runs onTap.
QWidget* makeRow(BundlePolicyKind kind, const Json& row, qint64 now, bool chinese, std::function<void()> onTap, QWidget* parent);

} // namespace BundlePolicyRows
