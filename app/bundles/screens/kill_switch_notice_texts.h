#pragma once

// The texts of the kill-switch notice, pure functions of the policy and the language flag
// (Chinese when chinese is set, English otherwise). Comparisons are exact and case-sensitive.

#include "app/presenters/kill_switch_source.h"

#include <QString>

#include <optional>

namespace KillSwitchNoticeTexts {

QString reasonEmoji(const QString& reasonCode);
QString reasonText(const QString& reasonCode, bool chinese);
QString title(bool chinese);
// The user message verbatim when there is one, else the reason text; the update hint appended.
QString bodyText(const std::optional<KillSwitchInfo>& policy, bool chinese, bool coreUpdateRequired);
std::optional<QString> scopeLabel(const std::optional<KillSwitchInfo>& policy, bool chinese);
std::optional<QString> incidentLine(const std::optional<KillSwitchInfo>& policy, bool chinese);
QString acknowledge(bool chinese);

} // namespace KillSwitchNoticeTexts

class BundleRuntime;

// Hands the runtime its Chinese user texts and whether the application shows Chinese.
void installBundleRuntimeTexts(BundleRuntime& runtime);
