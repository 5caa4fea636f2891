#pragma once

// One call of the core's API exports on a worker thread: opens the library again by its path
// ("process" for the running program), looks the export up by name, hands it a natively
// allocated copy of the request bytes, and zeroes and frees that copy afterwards. A returned
// text is decoded strictly and released with zyn_frs, also when decoding fails.
//
// Blocking; run it through runInWorker. Touches no application object.

#include <QByteArray>
#include <QString>

#include <optional>

namespace NativeApiCall {

inline constexpr char requestExport[] = "zyn_api_reality_request_v2";
inline constexpr char verifyExport[] = "zyn_api_transport_verify";

// The export's text result; none when the library lacks the export. Throws
// TransportStateError("API native result missing") for a null result and ReplyFormatError for
// a result that is not UTF-8.
std::optional<QString> request(const QString& libraryPath, const QByteArray& requestText);

// The export's integer result; none when the library or the export is missing.
std::optional<int> verify(const QString& libraryPath, const QByteArray& requestText);

} // namespace NativeApiCall
