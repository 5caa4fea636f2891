// The generator is the only guard between a mistyped table and the build, so it is
// run here on small tables that carry one fault each.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct GeneratorRun {
    int exitCode = -1;
    QString stderrText;
    QString header;
    QString source;
};

GeneratorRun generate(const QByteArray& keysJson)
{
    QTemporaryDir dir;
    GeneratorRun run;
    if (!dir.isValid()) {
        ADD_FAILURE() << "no temporary directory";
        return run;
    }
    QFile table(dir.filePath(QStringLiteral("texts.json")));
    if (!table.open(QIODevice::WriteOnly)) {
        ADD_FAILURE() << "cannot write the table";
        return run;
    }
    table.write("{\"keys\": [" + keysJson + "]}");
    table.close();
    QProcess process;
    process.start(
        QStringLiteral(VELMORA_PYTHON), { QStringLiteral(VELMORA_L10N_GENERATOR), table.fileName(), dir.filePath(QStringLiteral("out")) });
    if (!process.waitForFinished(30000)) {
        ADD_FAILURE() << "the generator did not finish";
        return run;
    }
    run.exitCode = process.exitCode();
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    QFile header(dir.filePath(QStringLiteral("out/app_localizations.h")));
    if (header.open(QIODevice::ReadOnly)) {
        run.header = QString::fromUtf8(header.readAll());
    }
    QFile source(dir.filePath(QStringLiteral("out/app_localizations.cpp")));
    if (source.open(QIODevice::ReadOnly)) {
        run.source = QString::fromUtf8(source.readAll());
    }
    return run;
}

const char* const kGoodKey = R"({"key": "retry", "kind": 2, "params": [], "texts": {"en": "Retry", "zh": "重试"}})";

} // namespace

TEST(LocalizationGenerator, WritesAccessorsForAGoodTable)
{
    const GeneratorRun run = generate(QByteArray(kGoodKey) + R"(,
        {"key": "register", "kind": 1, "params": [], "texts": {"en": "Register"}},
        {"key": "qrValidFor", "kind": 2, "params": [{"name": "seconds", "type": "int"}],
         "texts": {"en": "QR valid for {seconds}s", "zh": "二维码剩余 {seconds} 秒"}})");
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.stderrText);
    EXPECT_TRUE(run.stderrText.isEmpty()) << qPrintable(run.stderrText);
    EXPECT_TRUE(run.header.contains(QStringLiteral("QString retry() const")));
    EXPECT_TRUE(run.header.contains(QStringLiteral("QString register_() const")));
    EXPECT_TRUE(run.header.contains(QStringLiteral("QString qrValidFor(int seconds) const;")));
    EXPECT_TRUE(run.source.contains(QStringLiteral("QString::number(seconds)")));
}

TEST(LocalizationGenerator, RejectsFaultyTables)
{
    const std::pair<const char*, const char*> cases[] = {
        { R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "A", "zh": "甲", "xx": "A"}})", "unknown language xx" },
        { R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "A", "zh": "甲", "ar": "أ"}})", "kind 2 has no ar text" },
        { R"({"key": "a", "kind": 4, "params": [], "texts": {"en": "A", "ar": "أ", "zh_TW": "甲"}})", "a: no zh text" },
        { R"({"key": "a", "kind": 7, "params": [], "texts": {"en": "A"}})", "unknown kind" },
        { R"({"key": "a", "kind": 2, "params": [{"name": "n", "type": "text"}], "texts": {"en": "A {n}", "zh": "甲"}})",
            "a/zh: placeholders" },
        { R"({"key": "a", "kind": 2, "params": [{"name": "n", "type": "text"}], "texts": {"en": "A {n} {m}", "zh": "甲 {n}"}})",
            "a/en: placeholders" },
        { R"({"key": "a", "kind": 2, "params": [{"name": "n", "type": "float"}], "texts": {"en": "A {n}", "zh": "甲 {n}"}})",
            "unknown type" },
        { R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "A {", "zh": "甲"}})", "stray brace" },
        { R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "", "zh": "甲"}})", "empty text" },
        { R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "A\u0001", "zh": "甲"}})", "control character" },
        { R"({"key": "of", "kind": 1, "params": [], "texts": {"en": "Of"}})", "bad key name" },
        { R"({"key": "Bad-name", "kind": 1, "params": [], "texts": {"en": "B"}})", "bad key name" },
    };
    for (const auto& [row, message] : cases) {
        const GeneratorRun run = generate(row);
        EXPECT_EQ(run.exitCode, 1) << row;
        EXPECT_TRUE(run.stderrText.contains(QString::fromUtf8(message))) << row << "\n" << qPrintable(run.stderrText);
    }
    const GeneratorRun duplicate = generate(QByteArray(kGoodKey) + ',' + kGoodKey);
    EXPECT_EQ(duplicate.exitCode, 1);
    EXPECT_TRUE(duplicate.stderrText.contains(QStringLiteral("duplicate key retry")));
}

TEST(LocalizationGenerator, AMissingTranslationStopsTheBuild)
{
    const GeneratorRun run = generate(R"({"key": "a", "kind": 4, "params": [], "texts": {"en": "A", "zh": "甲", "ar": "أ"}})");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.stderrText.contains(QStringLiteral("a: no zh_TW text"))) << qPrintable(run.stderrText);
}

TEST(LocalizationGenerator, EnglishTextsHoldNoChineseJapaneseOrKorean)
{
    const char* const faulty[] = {
        R"({"key": "a", "kind": 1, "params": [], "texts": {"en": "在线客服"}})",
        R"({"key": "a", "kind": 2, "params": [], "texts": {"en": "Rules：", "zh": "规则："}})",
        R"({"key": "a", "kind": 1, "params": [], "texts": {"en": "メッセージ"}})",
        R"({"key": "a", "kind": 1, "params": [], "texts": {"en": "Send 메시지"}})",
    };
    for (const char* row : faulty) {
        const GeneratorRun run = generate(row);
        EXPECT_EQ(run.exitCode, 1) << row;
        EXPECT_TRUE(run.stderrText.contains(QStringLiteral("a/en: CJK characters"))) << row << "\n" << qPrintable(run.stderrText);
    }
    // A language's name in its own script is the one exception, and the same in every table.
    const GeneratorRun name
        = generate(R"({"key": "a", "kind": 2, "params": [], "ownName": true, "texts": {"en": "简体中文", "zh": "简体中文"}})");
    EXPECT_EQ(name.exitCode, 0) << qPrintable(name.stderrText);
    const GeneratorRun differing
        = generate(R"({"key": "a", "kind": 2, "params": [], "ownName": true, "texts": {"en": "Chinese", "zh": "简体中文"}})");
    EXPECT_EQ(differing.exitCode, 1);
    EXPECT_TRUE(differing.stderrText.contains(QStringLiteral("same in every table"))) << qPrintable(differing.stderrText);
}

TEST(LocalizationGenerator, CountedTextsCarryTheFormsOfTheirLanguage)
{
    const GeneratorRun good = generate(R"({"key": "nodeCount", "kind": 4, "plural": "count",
        "params": [{"name": "count", "type": "int"}], "texts": {
        "ar": {"zero": "لا عقد", "one": "عقدة واحدة", "two": "عقدتان", "few": "{count} عقد", "many": "{count} عقدة", "other": "{count} عقدة"},
        "en": {"one": "{count} node", "other": "{count} nodes"}, "zh": "{count} 个节点", "zh_TW": "{count} 個節點"}})");
    ASSERT_EQ(good.exitCode, 0) << qPrintable(good.stderrText);
    EXPECT_TRUE(good.header.contains(QStringLiteral("QString nodeCount(int count) const;")));
    EXPECT_TRUE(good.source.contains(QStringLiteral("return pluralMessage(0, count, {QString::number(count)});")));

    const std::pair<const char*, const char*> cases[] = {
        { R"({"key": "a", "kind": 2, "plural": "count", "params": [{"name": "count", "type": "int"}],
              "texts": {"en": "{count} nodes", "zh": "{count} 个"}})",
            "a/en: a counted text needs the forms one, other" },
        { R"({"key": "a", "kind": 2, "plural": "count", "params": [{"name": "count", "type": "int"}],
              "texts": {"en": {"other": "{count} nodes"}, "zh": "{count} 个"}})",
            "a/en: plural forms other, expected one, other" },
        { R"({"key": "a", "kind": 2, "plural": "count", "params": [{"name": "count", "type": "int"}],
              "texts": {"en": {"one": "{count} node", "few": "{count} nodes", "other": "{count} nodes"}, "zh": "{count} 个"}})",
            "a/en: plural forms few, one, other, expected one, other" },
        { R"({"key": "a", "kind": 2, "plural": "count", "params": [{"name": "count", "type": "int"}],
              "texts": {"en": {"one": "one node", "other": "many nodes"}, "zh": "{count} 个"}})",
            "a/en/other: placeholders" },
        { R"({"key": "a", "kind": 2, "plural": "name", "params": [{"name": "name", "type": "text"}],
              "texts": {"en": {"one": "{name}", "other": "{name}"}, "zh": "{name}"}})",
            "plural 'name' is not an integer placeholder" },
        { R"({"key": "a", "kind": 2, "params": [{"name": "count", "type": "int"}],
              "texts": {"en": {"one": "{count} node", "other": "{count} nodes"}, "zh": "{count} 个"}})",
            "a/en: plural forms without a plural placeholder" },
    };
    for (const auto& [row, message] : cases) {
        const GeneratorRun run = generate(row);
        EXPECT_EQ(run.exitCode, 1) << row;
        EXPECT_TRUE(run.stderrText.contains(QString::fromUtf8(message))) << row << "\n" << qPrintable(run.stderrText);
    }
}
