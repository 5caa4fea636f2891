// The fuzz targets link the node readers without the diagnostics subsystem; their console
// lines go nowhere, as in the shipped application.
#include <QString>

void consolePrint(const QString&) { }
