#pragma once

// The localized names and icons of the shell's tabs and action icons, shared by the title
// bar and the bottom bar.

#include <QString>

class QWidget;

namespace ShellNavTexts {
// "connect", "subscription", "invite", "announcement", "profile", "settings".
QString keySuffix(int tab);
QString tabLabel(const QWidget* context, int tab);
char32_t bottomIcon(int tab, bool selected);
} // namespace ShellNavTexts
