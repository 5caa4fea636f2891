#pragma once

// The only payment and document pages the client opens outside itself: https addresses with
// a host and no user information, at most 4096 characters once trimmed.

#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

std::optional<QUrl> safePaymentUrl(const QString& text);

// The trimmed message of a service error (the API's or the encrypted transport's); empty for
// any other error, whose text is not meant for the user.
QString serviceErrorMessage(const std::exception_ptr& error);
