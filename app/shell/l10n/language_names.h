#pragma once

#include <QString>

// A language of the language setting by its own name ("English", "简体中文", "العربية"),
// the same in every locale so that a user finds their language whatever is on screen.
// A code outside the offered ones gives the name Qt knows for it.
QString languageOwnName(const QString& code);

// The confirmation after the language setting changed, in the current language: the new
// language by its own name, or that it follows the system ("auto").
QString languageChangedText(const QString& code);
