#include "app/shell/l10n/locale_controller.h"

#include "app/shell/l10n/locale_support.h"

#include <QGuiApplication>

LocaleController& LocaleController::instance()
{
    // Never destroyed: widgets may still ask for texts while the application tears down.
    static LocaleController* controller = new LocaleController;
    return *controller;
}

LocaleController::LocaleController(QObject* parent)
    : QObject(parent)
    , m_locale(QLocale::English, QLocale::UnitedStates)
{
}

void LocaleController::setLocale(const QLocale& locale)
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setLayoutDirection(layoutDirectionFor(locale));
    }
    if (locale == m_locale) {
        return;
    }
    m_locale = locale;
    emit localeChanged(m_locale);
}
