#pragma once

// One of three localized messages for a failed request, chosen by what its text says: a
// time-out, the network, or the server. Anything unrecognised reads as a time-out.

#include <QString>

#include <exception>

struct NetworkErrorTexts {
    QString timeout;
    QString network;
    QString server;
};

QString friendlyNetworkError(const std::exception_ptr& error, const NetworkErrorTexts& texts);
QString friendlyNetworkError(const QString& errorText, const NetworkErrorTexts& texts);
