#include "app/log/trace_ids.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(LabelledTraceId, SlugsOfLabels)
{
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    struct Case {
        QString label;
        QString slug;
    };
    const Case cases[] = { { QStringLiteral("user.info"), QStringLiteral("user-info") },
        { QStringLiteral("Hello World!!"), QStringLiteral("hello-world") }, { QStringLiteral("****"), QString() },
        { QStringLiteral("a_b-c"), QStringLiteral("a_b-c") }, { QString(60, QLatin1Char('x')), QString(48, QLatin1Char('x')) },
        { QString(47, QLatin1Char('y')) + QStringLiteral(".z"), QString(47, QLatin1Char('y')) } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const QString id = labelledTraceId(c.label);
        const QString tail = id.right(36);
        EXPECT_TRUE(uuid.match(tail).hasMatch()) << id.toStdString();
        EXPECT_EQ(id.size() > 36 ? id.left(id.size() - 37) : QString(), c.slug);
    }
}

} // namespace
