// The fuzz targets link the rule parsers without the diagnostics subsystem; their log lines
// go nowhere, as they do without a debug-log session.
#include <QString>

void appLog(const QString&) { }
