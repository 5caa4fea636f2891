#pragma once

// What one subscription download gave: a body (with its ETag), "not modified", "rate
// limited", or a failure (every field empty).

#include <QString>

#include <optional>

struct SubscriptionDownloadResult {
    std::optional<QString> content;
    std::optional<QString> etag;
    bool notModified = false;
    bool rateLimited = false;

    static SubscriptionDownloadResult success(QString body, std::optional<QString> etag)
    {
        return { std::move(body), std::move(etag), false, false };
    }
    static SubscriptionDownloadResult unchanged(std::optional<QString> etag) { return { std::nullopt, std::move(etag), true, false }; }
    static SubscriptionDownloadResult limited() { return { std::nullopt, std::nullopt, false, true }; }
    static SubscriptionDownloadResult failure() { return {}; }
};
