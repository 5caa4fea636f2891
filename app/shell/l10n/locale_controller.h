#pragma once

#include <QLocale>
#include <QObject>

// Holds the application's current locale, the one AppLocalizations::of,
// isChineseLocale and traceIdLabel read. Main thread only.
class LocaleController : public QObject {
    Q_OBJECT
public:
    static LocaleController& instance();

    explicit LocaleController(QObject* parent = nullptr);

    // Starts as English until the root application applies the language setting.
    QLocale locale() const { return m_locale; }

    // Stores the locale and, when a GUI application exists, sets its layout
    // direction (right to left for Arabic). Emits localeChanged synchronously,
    // and only when the locale differs from the current one.
    void setLocale(const QLocale& locale);

signals:
    void localeChanged(const QLocale& locale);

private:
    QLocale m_locale;
};
