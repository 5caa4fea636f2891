#pragma once

// The signed-in user's record as the profile and the gate read it from "user.info".

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct UserInfo {
    QString email;
    qint64 total = 0;
    qint64 expires = 0;
    qint64 balance = 0;
    qint64 planId = 0;
    std::optional<QString> uuid;

    // "total" else "transfer_enable", "expires" else "expired_at", "balance", "plan_id": numbers
    // truncated to integers, 0 when absent; ApiFormatError for a present value of another type.
    static UserInfo fromUser(const Json& user);
};
