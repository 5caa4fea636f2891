#include "app/shell/l10n/locale_support.h"

#include "app/shell/l10n/locale_controller.h"

UnsupportedLocaleError::UnsupportedLocaleError(const QLocale& locale)
    : AppError(QStringLiteral("unsupported_locale"),
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". The list of supported "
                       "languages and the generated tables disagree; please report this together with the "
                       "configuration of the table generator.")
            .arg(locale.name()))
{
}

bool isChineseLocale(const QLocale& locale)
{
    return QLocale::languageToCode(locale.language()).toLower().startsWith(u"zh");
}

bool isChineseLocale()
{
    return isChineseLocale(LocaleController::instance().locale());
}

QString traceIdLabel(const QLocale& locale)
{
    return QLocale::languageToCode(locale.language()).toLower() == u"zh" ? QStringLiteral("关联ID") : QStringLiteral("Trace ID");
}

QString traceIdLabel()
{
    return traceIdLabel(LocaleController::instance().locale());
}

QString nonEmptyTrimmedOr(const QString& fallback, const QString& text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

Qt::LayoutDirection layoutDirectionFor(const QLocale& locale)
{
    return locale.language() == QLocale::Arabic ? Qt::RightToLeft : Qt::LeftToRight;
}

QString fillLocalizedTemplate(QStringView pattern, std::initializer_list<QString> values)
{
    QString out;
    out.reserve(pattern.size() + 16 * qsizetype(values.size()));
    for (const QChar ch : pattern) {
        const char16_t code = ch.unicode();
        if (code >= 1 && code <= values.size()) {
            out += *(values.begin() + (code - 1));
        } else {
            out += ch;
        }
    }
    return out;
}

PluralCategory pluralCategory(QStringView table, qint64 count)
{
    // The CLDR rules for integers (no visible fraction digits), table by table.
    const quint64 n = count < 0 ? 0 - quint64(count) : quint64(count);
    const quint64 last = n % 10;
    const quint64 lastTwo = n % 100;
    if (table == u"ar") {
        if (n == 0)
            return PluralCategory::zero;
        if (n == 1)
            return PluralCategory::one;
        if (n == 2)
            return PluralCategory::two;
        if (lastTwo >= 3 && lastTwo <= 10)
            return PluralCategory::few;
        if (lastTwo >= 11)
            return PluralCategory::many;
        return PluralCategory::other;
    }
    if (table == u"ru") {
        if (last == 1 && lastTwo != 11)
            return PluralCategory::one;
        if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
            return PluralCategory::few;
        return PluralCategory::many;
    }
    // French, Portuguese and Hindi count zero with one; English, German, Spanish and Turkish do not.
    if (table == u"fr" || table == u"pt" || table == u"hi")
        return n <= 1 ? PluralCategory::one : PluralCategory::other;
    if (table == u"en" || table == u"de" || table == u"es" || table == u"tr")
        return n == 1 ? PluralCategory::one : PluralCategory::other;
    return PluralCategory::other;
}
