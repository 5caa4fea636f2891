// Notices as read from "notice.list" and the service's time values.

#include "app/support/notice_item.h"

#include <gtest/gtest.h>

namespace {

struct TimeCase {
    const char* name;
    Json value;
    bool gives;
};

class NoticeTime : public ::testing::TestWithParam<TimeCase> { };

TEST_P(NoticeTime, IsReadOrRefused)
{
    const TimeCase c = GetParam();
    EXPECT_EQ(parseNoticeTime(c.value).has_value(), c.gives) << c.value.dump();
}

INSTANTIATE_TEST_SUITE_P(Notices, NoticeTime,
    ::testing::Values(TimeCase { "latest_integer", Json(253402300799), true }, TimeCase { "latest_as_text", Json("253402300799"), false },
        TimeCase { "below_latest_as_text", Json("253402300798"), true }, TimeCase { "past_latest", Json(253402300800LL), false },
        TimeCase { "huge_unsigned", Json(18446744073709551615ULL), false }, TimeCase { "one", Json(1), true },
        TimeCase { "zero", Json(0), false }, TimeCase { "negative", Json(-5), false }, TimeCase { "fraction", Json(1.5), false },
        TimeCase { "iso", Json("2025-12-10T09:30:00+08:00"), true }, TimeCase { "iso_millis", Json("2025-12-10T09:30:00.250Z"), true },
        TimeCase { "empty_text", Json(""), false }, TimeCase { "words", Json("yesterday"), false },
        TimeCase { "null", Json(nullptr), false }, TimeCase { "bool", Json(true), false }, TimeCase { "list", Json::array({ 1 }), false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoticeTimeValue, IsUnixSecondsInLocalTime)
{
    const std::optional<QDateTime> t = parseNoticeTime(Json(1765929600));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->toMSecsSinceEpoch(), 1765929600000LL);
    EXPECT_EQ(t->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(parseNoticeTime(Json(253402300799))->toUTC().date(), QDate(9999, 12, 31));
}

TEST(NoticeDate, IsYearMonthDayPadded)
{
    EXPECT_EQ(formatNoticeDate(QDateTime(QDate(2026, 3, 7), QTime(10, 0))), QStringLiteral("2026-03-07"));
    EXPECT_EQ(formatNoticeDate(QDateTime(QDate(987, 11, 21), QTime(10, 0))), QStringLiteral("987-11-21"));
    EXPECT_EQ(formatNoticeDate(std::nullopt), QString());
}

TEST(NoticeList, NormalizesItemsAndSkipsOthers)
{
    const Json reply = Json::parse(R"({"items": [
        {"id": 7, "title": "T", "content": "C", "createdAt": 100, "updatedAt": "2025-01-01T00:00:00Z", "extra": 1},
        "not a map",
        {"id": 8, "created_at": null, "createdAt": 200},
        {"title": 5}
    ]})");
    const Json list = normalizeNoticeList(reply);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].dump(), R"({"id":7,"title":"T","content":"C","created_at":100,"updated_at":"2025-01-01T00:00:00Z"})");
    EXPECT_EQ(list[1]["created_at"], Json(200));
    EXPECT_EQ(list[2].dump(), R"({"id":null,"title":5,"content":null,"created_at":null,"updated_at":null})");
    EXPECT_TRUE(normalizeNoticeList(Json::parse(R"({"items": {"a": 1}})")).empty());
    EXPECT_TRUE(normalizeNoticeList(Json::object()).empty());
}

TEST(NoticeItemRead, TakesTheFieldsAndRefusesAnIdOfAnotherType)
{
    const NoticeItem item = NoticeItem::fromJson(normalizeNoticeList(Json::parse(R"({"items": [{"title": 5, "createdAt": 100}]})"))[0]);
    EXPECT_EQ(item.id, 0);
    EXPECT_EQ(item.title, QStringLiteral("5"));
    EXPECT_EQ(item.content, QString());
    ASSERT_TRUE(item.createdAt);
    EXPECT_EQ(item.createdAt->toMSecsSinceEpoch(), 100000);
    EXPECT_THROW(NoticeItem::fromJson(Json::parse(R"({"id": "7"})")), NoticeFormatError);
    EXPECT_THROW(NoticeItem::fromJson(Json::parse(R"({"id": 7.5})")), NoticeFormatError);
}

TEST(NoticeItemCache, RoundTrips)
{
    NoticeItem item;
    item.id = 42;
    item.title = QStringLiteral("t");
    item.content = QStringLiteral("<p>c</p>");
    item.createdAt = QDateTime::fromMSecsSinceEpoch(1765929600000LL);
    EXPECT_EQ(NoticeItem::fromCacheJson(item.toCacheJson()), item);
}

} // namespace
