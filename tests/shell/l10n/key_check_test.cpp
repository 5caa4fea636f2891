// Holds the generated tables to the source table: every key has an accessor, every
// table a kind calls for carries its own text with exactly the English placeholders,
// and every table returns what the fallback rules pick, with the values in place.
#include "app/shell/l10n/app_localizations.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

struct Sentinel {
    QString name;
    QString value;
};

struct GeneratedKey {
    QString key;
    std::vector<Sentinel> sentinels;
    std::function<QString(const AppLocalizations&)> call;
};

const std::vector<GeneratedKey>& generatedKeys()
{
    static const std::vector<GeneratedKey> keys = {
#include "app/shell/l10n/app_localizations_key_check.inc"
    };
    return keys;
}

QJsonArray sourceRows()
{
    QFile file(QStringLiteral(VELMORA_L10N_TABLE));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << VELMORA_L10N_TABLE;
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object().value(u"keys").toArray();
}

QStringList ownTables(int kind)
{
    switch (kind) {
    case 16:
        return appLocalizationTableNames();
    case 4:
        return { QStringLiteral("ar"), QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("zh_TW") };
    case 3:
        return { QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("zh_TW") };
    case 2:
        return { QStringLiteral("en"), QStringLiteral("zh") };
    case 1:
        return { QStringLiteral("en") };
    }
    ADD_FAILURE() << "unknown kind " << kind;
    return {};
}

// The fallback rules, written out independently of the generator.
QString expectedText(const QJsonObject& row, const QString& table)
{
    const QStringList own = ownTables(row.value(u"kind").toInt());
    const QJsonObject texts = row.value(u"texts").toObject();
    QStringList chain = { table };
    if (table == u"zh_TW") {
        chain << QStringLiteral("zh");
    }
    chain << QStringLiteral("en");
    for (const QString& lang : chain) {
        if (own.contains(lang) && texts.contains(lang)) {
            return texts.value(lang).toString();
        }
    }
    return texts.value(u"en").toString();
}

QStringList placeholdersOf(const QString& text)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z][A-Za-z0-9]*)\\}"));
    QStringList names;
    for (const auto& match : placeholder.globalMatch(text)) {
        names << match.captured(1);
    }
    names.sort();
    return names;
}

QLocale localeOfTable(const QString& table)
{
    return QLocale(table);
}

} // namespace

TEST(LocalizationKeys, EverySourceKeyHasOneAccessor)
{
    const QJsonArray rows = sourceRows();
    ASSERT_FALSE(rows.isEmpty());
    ASSERT_EQ(qsizetype(generatedKeys().size()), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(generatedKeys()[i].key, rows[i].toObject().value(u"key").toString());
    }
}

TEST(LocalizationKeys, EveryRequiredTableHasItsOwnTextWithTheEnglishPlaceholders)
{
    for (const QJsonValue& value : sourceRows()) {
        const QJsonObject row = value.toObject();
        const QString key = row.value(u"key").toString();
        const QJsonObject texts = row.value(u"texts").toObject();
        QStringList declared;
        for (const QJsonValue& param : row.value(u"params").toArray()) {
            declared << param.toObject().value(u"name").toString();
        }
        declared.sort();
        const QStringList english = placeholdersOf(texts.value(u"en").toString());
        EXPECT_EQ(english, declared) << qPrintable(key);
        for (const QString& table : ownTables(row.value(u"kind").toInt())) {
            const QString text = texts.value(table).toString();
            EXPECT_FALSE(text.isEmpty()) << qPrintable(key) << " has no " << qPrintable(table) << " text";
            EXPECT_EQ(placeholdersOf(text), english) << qPrintable(key) << " / " << qPrintable(table);
        }
    }
}

TEST(LocalizationKeys, EveryTableReturnsTheFallbackTextWithValuesInserted)
{
    const QJsonArray rows = sourceRows();
    ASSERT_EQ(qsizetype(generatedKeys().size()), rows.size());
    for (const QString& table : appLocalizationTableNames()) {
        const AppLocalizations& l = lookupAppLocalizations(localeOfTable(table));
        ASSERT_EQ(l.localeName(), table);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const GeneratedKey& generated = generatedKeys()[i];
            QString expected = expectedText(rows[i].toObject(), table);
            for (const Sentinel& s : generated.sentinels) {
                expected.replace(u'{' + s.name + u'}', s.value);
            }
            EXPECT_EQ(generated.call(l), expected) << qPrintable(generated.key) << " / " << qPrintable(table);
        }
    }
}

TEST(LocalizationKeys, TranslationsKeepTheBlanksAndLineBreaksOfTheirSource)
{
    static const QRegularExpression leading(QStringLiteral("^\\s*"));
    static const QRegularExpression trailing(QStringLiteral("\\s*$"));
    for (const QJsonValue& value : sourceRows()) {
        const QJsonObject row = value.toObject();
        const QJsonObject texts = row.value(u"texts").toObject();
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            if (it.key() == u"en" || it.key() == u"zh") {
                continue;
            }
            // Only the Simplified text drops the blank before a number's unit; Traditional
            // keeps the English one like every other translation (" 天").
            const QString source = texts.value(u"en").toString();
            const QString text = it.value().toString();
            const QString where = row.value(u"key").toString() + QStringLiteral(" / ") + it.key();
            EXPECT_EQ(leading.match(text).captured(), leading.match(source).captured()) << qPrintable(where);
            EXPECT_EQ(trailing.match(text).captured(), trailing.match(source).captured()) << qPrintable(where);
            EXPECT_EQ(text.count(u'\n'), source.count(u'\n')) << qPrintable(where);
        }
    }
}
