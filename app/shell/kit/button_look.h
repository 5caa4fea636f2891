#pragma once

// The kit's dialog-button looks for plain QPushButtons (which callers and tests find by key):
// filled with the accent, outlined with the border colour, accent text alone, or a destructive
// action's danger text with a danger outline; radius 12.
//
// Threads: main thread.

class QPushButton;
class QWidget;

enum class ButtonLook { filled, outlined, text, danger };

// Tags the button with its look (the property "buttonLook": "filled", "outlined" or "text")
// and keeps its colours with the theme in effect.
void applyButtonLook(QPushButton* button, ButtonLook look);

// Every QPushButton under root that has no look yet takes the kit's: the text look for a flat
// button, the outlined look otherwise. Pages built from plain buttons call it once built.
void applyButtonLooksBelow(QWidget* root);
