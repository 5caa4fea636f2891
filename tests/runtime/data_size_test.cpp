#include "app/runtime/data_size.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

TEST(DataSize, OneRuleForEveryAmount)
{
    const std::pair<double, const char*> cases[] = {
        { 0, "0 B" },
        { -5, "0 B" },
        { std::numeric_limits<double>::quiet_NaN(), "0 B" },
        { std::numeric_limits<double>::infinity(), "0 B" },
        { 0.4, "0 B" },
        { 105, "105 B" },
        { 1023, "1023 B" },
        { 1023.6, "1 KB" },
        { 1024, "1 KB" },
        { 1536, "1.5 KB" },
        { 10 * 1024 - 1, "10 KB" },
        { 524288, "512 KB" },
        { 1048575, "1024 KB" },
        { 1048576, "1 MB" },
        // 9.375 MiB: what a download of that many bytes is recorded as.
        { 9830400, "9.38 MB" },
        { 9375000, "8.94 MB" },
        { 2.04 * 1048576, "2.04 MB" },
        { 37.5 * 1073741824.0, "37.5 GB" },
        { 100 * 1073741824.0, "100 GB" },
        { 1023.96 * 1073741824.0, "1024 GB" },
        { 1536 * 1073741824.0, "1.5 TB" },
        { 5000 * 1099511627776.0, "5000 TB" },
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(formatDataSize(bytes), QString::fromLatin1(text)) << bytes;
}

TEST(DataSize, RatesAreSizesPerSecond)
{
    EXPECT_EQ(formatDataRate(0), QStringLiteral("0 B/s"));
    EXPECT_EQ(formatDataRate(524), QStringLiteral("524 B/s"));
    EXPECT_EQ(formatDataRate(524288), QStringLiteral("512 KB/s"));
    EXPECT_EQ(formatDataRate(2.04 * 1048576), QStringLiteral("2.04 MB/s"));
}
