#pragma once

// The kit's dialog-button looks for plain QPushButtons (which callers and tests find by key):
// filled with the accent, outlined with the border colour, or accent text alone; radius 12.
//
// Threads: main thread.

class QPushButton;

enum class ButtonLook { filled, outlined, text };

// Tags the button with its look (the property "buttonLook": "filled", "outlined" or "text")
// and keeps its colours with the theme in effect.
void applyButtonLook(QPushButton* button, ButtonLook look);
