#pragma once

// For the rare caller that must hand a command line to a shell: every argument single-quoted
// for a POSIX shell, so no value can end its quote and add a command, a redirection or an
// expansion. Everyone else passes an argument list and no shell at all.

#include <QString>
#include <QStringList>

// "'" + text with each "'" written as "'\''" + "'".
QString shellQuoted(const QString& argument);
// The program and its arguments, each quoted, joined by spaces.
QString shellCommandLine(const QString& program, const QStringList& arguments);
