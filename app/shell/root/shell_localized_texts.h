#pragma once

// The shell's texts, toasts and user-visible errors for its headless state objects, taken
// from the localized tables of the current language and the shell's toast layer.

#include "app/presenters/shell_texts.h"

class QWidget;

// context: the widget toasts are shown over (the shell's); may be null.
ShellTexts localizedShellTexts(const QWidget* context);
