#pragma once

// Notices as an operator writes them, about 460 bytes each on the wire: 150 of them pass 64 KiB.

#include "app/runtime/json.h"

#include <string>

inline Json ordinaryNotices(int count)
{
    Json items = Json::array();
    for (int id = 1; id <= count; ++id)
        items.push_back({ { "id", id }, { "title", "Maintenance window " + std::to_string(id) },
            { "content",
                "<p>The Frankfurt and Tokyo entries restart between 02:00 and 03:00 UTC; connections move to the "
                "nearest entry meanwhile and come back on their own.</p><p>Nothing needs to be done on your side. If a "
                "connection does not come back within a few minutes, reconnect once or pick another node from the list, "
                "and write to support if that does not help either. Thank you for your patience.</p>" },
            { "created_at", 1765929600 + id } });
    return items;
}
