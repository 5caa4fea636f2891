#pragma once

// Takes a widget out of its window at once and deletes it once control is back in the event
// loop: a control of it may be the one whose tap is being handled.

class QWidget;

void retireWidget(QWidget* widget);
