// The chat message record: what its reader takes, defaults and refuses, and what its writer emits.

#include "app/support/cs_chat_errors.h"
#include "app/support/cs_chat_message.h"

#include <gtest/gtest.h>

TEST(CsChatMessage, ReadsWithDefaultsAndCutsTheSeq)
{
    const CsChatMessage empty = CsChatMessage::fromJson(Json::object());
    EXPECT_EQ(empty.seq, 0);
    EXPECT_EQ(empty.role, QStringLiteral("system"));
    EXPECT_EQ(empty.contentType, QStringLiteral("text"));
    EXPECT_EQ(empty.text, std::nullopt);
    EXPECT_EQ(empty.createdAt, QString());
    EXPECT_FALSE(empty.failed);

    const CsChatMessage nulls = CsChatMessage::fromJson(Json { { "seq", nullptr }, { "role", nullptr }, { "text", nullptr } });
    EXPECT_EQ(nulls.seq, 0);
    EXPECT_EQ(nulls.role, QStringLiteral("system"));
    EXPECT_EQ(CsChatMessage::fromJson(Json { { "seq", 7.9 } }).seq, 7);
    EXPECT_EQ(CsChatMessage::fromJson(Json { { "seq", -2.5 } }).seq, -2);
}

TEST(CsChatMessage, RefusesMembersOfTheWrongType)
{
    const Json bad[] = {
        Json { { "seq", "1" } },
        Json { { "seq", true } },
        Json { { "role", 1 } },
        Json { { "content_type", Json::array() } },
        Json { { "text", 3 } },
        Json { { "created_at", false } },
        Json::array(),
    };
    for (const Json& j : bad)
        EXPECT_THROW(CsChatMessage::fromJson(j), CsChatError) << j.dump();
}

TEST(CsChatMessage, WritesTheFiveKeysInOrder)
{
    CsChatMessage m = CsChatMessage::fromJson(
        Json { { "created_at", "t" }, { "text", "hi" }, { "content_type", "image" }, { "role", "agent" }, { "seq", 4 } });
    m.failed = true;
    m.localImage = QByteArray("kept locally");
    EXPECT_EQ(compactJsonStd(m.toJson()), R"({"seq":4,"role":"agent","content_type":"image","text":"hi","created_at":"t"})");
    m.text.reset();
    EXPECT_EQ(compactJsonStd(m.toJson()), R"({"seq":4,"role":"agent","content_type":"image","text":null,"created_at":"t"})");
}
