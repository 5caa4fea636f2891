#pragma once

// The chooser for a local rule file: the toolkit's file dialog with one type group,
// "Routing rules", for txt, list, conf, yaml and yml files.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// The type group of the chooser.
QString ruleFileNameFilter();

// The chosen file's path, nothing when cancelled (QFileDialog; tests install a chooser).
Future<std::optional<QString>> pickRuleFile(const QWidget* context);
void setRuleFileChooserForTests(std::function<std::optional<QString>()> chooser); // empty function: the real dialog
