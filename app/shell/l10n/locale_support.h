#pragma once

#include "app/runtime/app_error.h"

#include <QLocale>
#include <QString>
#include <QStringView>

#include <initializer_list>

// Raised by lookupAppLocalizations for a language without a table. Callers check
// isSupportedLocale first, so seeing this means the two language lists disagree.
class UnsupportedLocaleError : public AppError {
public:
    explicit UnsupportedLocaleError(const QLocale& locale);
};

// Whether the locale's language is Chinese (Simplified or Traditional).
bool isChineseLocale(const QLocale& locale);

// Whether the application's current locale is Chinese.
bool isChineseLocale();

// The label of the trace identifier line that error texts end with, for the
// current locale.
QString traceIdLabel();
QString traceIdLabel(const QLocale& locale);

// The text without surrounding white space, or the fallback when nothing is left.
QString nonEmptyTrimmedOr(const QString& fallback, const QString& text);

// Arabic lays out right to left, every other table left to right.
Qt::LayoutDirection layoutDirectionFor(const QLocale& locale);

// The CLDR cardinal categories, in the order the generated tables list a counted text's forms.
enum class PluralCategory { zero, one, two, few, many, other };

// The category a whole number takes in a table's language ("ar", ..., "zh_TW"); a negative
// count is read by its size. A language without rules here takes "other".
PluralCategory pluralCategory(QStringView table, qint64 count);

// Puts values into a table template, in which U+0001 stands for the first value,
// U+0002 for the second and so on. One pass: inserted values are never rescanned.
QString fillLocalizedTemplate(QStringView pattern, std::initializer_list<QString> values);
