// Holds the generated tables to the source table: every key has an accessor, every
// table a kind calls for carries its own text with exactly the English placeholders,
// and every table returns what the fallback rules pick, with the values in place (for a
// counted text, the form the count takes in the language the text is written in).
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

// The CLDR category of a whole number, written out independently of the application's.
QString pluralForm(const QString& language, qint64 n)
{
    const qint64 last = n % 10;
    const qint64 lastTwo = n % 100;
    if (language == u"ar") {
        if (n <= 2)
            return QStringList { QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two") }.at(int(n));
        return lastTwo >= 3 && lastTwo <= 10 ? QStringLiteral("few") : lastTwo >= 11 ? QStringLiteral("many") : QStringLiteral("other");
    }
    if (language == u"ru")
        return last == 1 && lastTwo != 11                                 ? QStringLiteral("one")
            : last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14) ? QStringLiteral("few")
                                                                          : QStringLiteral("many");
    if (QStringList { QStringLiteral("fr"), QStringLiteral("pt"), QStringLiteral("hi") }.contains(language))
        return n <= 1 ? QStringLiteral("one") : QStringLiteral("other");
    if (QStringList { QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("tr") }.contains(language))
        return n == 1 ? QStringLiteral("one") : QStringLiteral("other");
    return QStringLiteral("other");
}

// Every form of a text: one text stands for itself, a counted text gives its forms.
QStringList formsOf(const QJsonValue& text)
{
    if (!text.isObject())
        return { text.toString() };
    QStringList forms;
    const QJsonObject object = text.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        forms << it.value().toString();
    return forms;
}

// The "other" form of a counted text, or the text.
QString otherForm(const QJsonValue& text)
{
    return text.isObject() ? text.toObject().value(u"other").toString() : text.toString();
}

// The fallback rules, written out independently of the generator; a counted text takes the
// form of the count in the language it is written in.
QString expectedText(const QJsonObject& row, const QString& table, qint64 count)
{
    const QStringList own = ownTables(row.value(u"kind").toInt());
    const QJsonObject texts = row.value(u"texts").toObject();
    QStringList chain = { table };
    if (table == u"zh_TW") {
        chain << QStringLiteral("zh");
    }
    chain << QStringLiteral("en");
    QString owner = QStringLiteral("en");
    for (const QString& lang : chain) {
        if (own.contains(lang) && texts.contains(lang)) {
            owner = lang;
            break;
        }
    }
    const QJsonValue text = texts.value(owner);
    if (!text.isObject())
        return text.toString();
    return text.toObject().value(pluralForm(owner, count)).toString();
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
        const QStringList english = placeholdersOf(otherForm(texts.value(u"en")));
        EXPECT_EQ(english, declared) << qPrintable(key);
        // A form for a particular count ("one", "two") may spell the count out in words.
        QStringList withoutCount = english;
        withoutCount.removeAll(row.value(u"plural").toString());
        for (const QString& table : ownTables(row.value(u"kind").toInt())) {
            const QJsonValue value = texts.value(table);
            EXPECT_FALSE(otherForm(value).isEmpty()) << qPrintable(key) << " has no " << qPrintable(table) << " text";
            EXPECT_EQ(placeholdersOf(otherForm(value)), english) << qPrintable(key) << " / " << qPrintable(table);
            for (const QString& form : formsOf(value)) {
                const QStringList used = placeholdersOf(form);
                EXPECT_TRUE(used == english || used == withoutCount)
                    << qPrintable(key) << " / " << qPrintable(table) << ": " << qPrintable(form);
            }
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
            const QJsonObject row = rows[i].toObject();
            qint64 count = 0;
            for (const Sentinel& s : generated.sentinels) {
                if (s.name == row.value(u"plural").toString())
                    count = s.value.toLongLong();
            }
            QString expected = expectedText(row, table, count);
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
            const QString source = otherForm(texts.value(u"en"));
            const QString where = row.value(u"key").toString() + QStringLiteral(" / ") + it.key();
            for (const QString& text : formsOf(it.value())) {
                EXPECT_EQ(leading.match(text).captured(), leading.match(source).captured()) << qPrintable(where);
                EXPECT_EQ(trailing.match(text).captured(), trailing.match(source).captured()) << qPrintable(where);
                EXPECT_EQ(text.count(u'\n'), source.count(u'\n')) << qPrintable(where);
            }
        }
    }
}
