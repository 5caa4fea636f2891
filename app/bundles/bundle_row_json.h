#pragma once

// The JSON form of the four policy rows of the bundle status, for their details: the row's
// identifier, "schema_version", "sequence", "active_since_unix", then its own fields;
// "priority" and "fallback_kind" only when present.

#include "app/core/bundle_runtime_status.h"
#include "app/runtime/json.h"

namespace BundleRowJson {

Json of(const ProtocolTemplateStatus& row);
Json of(const PacketTemplateStatus& row);
Json of(const FlowPersonaStatus& row);
Json of(const ScenarioPolicyStatus& row);

} // namespace BundleRowJson
