#pragma once

class QWidget;

// The empty main window shown until the root application exists.
QWidget *createPlaceholderWindow();
