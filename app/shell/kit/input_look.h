#pragma once

// The kit's one rule for the colours of every text input (single-line fields, read-only log
// and detail boxes): typed text in textPrimary, the hint in textMuted, a disabled field's
// text in textMuted, and the selection as an accent tint under textPrimary. The input keeps
// these with the theme in effect, through the theme transition too.
//
// Threads: main thread.

#include <QPalette>

struct AppColors;
class QPlainTextEdit;
class QWidget;

// The input palette for colours, starting from base (the input's own palette).
QPalette inputPalette(QPalette base, const AppColors& colors);

// Applies the rule to input now and on every change of the theme's colours.
void applyInputColors(QWidget* input);

// A multi-line box (a log, a detail text) in the kit's input look: raised fill, a 1-px border
// and radius 12, the input colours above, and the kit's scroll bars.
void applyTextBoxLook(QPlainTextEdit* box);
