#pragma once

// The environment every child program gets: the process's own, the caller's extras laid
// over it, and then the secret with which the core's local daemon signs its traffic API
// removed, so no child can see it even when a caller passes it as an extra.

#include <QMap>
#include <QProcessEnvironment>
#include <QString>

inline constexpr char kCoredHmacSecretVariable[] = "TARNWELL_CORED_HMAC_SECRET";

QProcessEnvironment sanitizedEnvironment(const QMap<QString, QString>& extras = {});
