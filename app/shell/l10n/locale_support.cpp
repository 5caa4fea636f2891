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
