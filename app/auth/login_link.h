#pragma once

// The login deep links of the "brammoric:" scheme. The target is the host, or the path when
// there is no host, without slashes and in lower case: "login" is a token login (parameters
// "airport", "token", "code"), "confirm-desktop" confirms another desktop's QR login
// ("sid", "airport", "name", "platform"). Parameter values are trimmed.

#include <QString>
#include <QUrl>

#include <optional>

enum class QuickLoginKind { desktopConfirm, tokenLogin };

struct LoginLink {
    QuickLoginKind kind = QuickLoginKind::tokenLogin;
    QString token;
    QString airportId;
    QString code;
    QString sid;
    QString name;
    QString platform;

    // Longer links are refused before they are parsed: no real link comes near it.
    static constexpr int kMaxLength = 4096;

    // True only for a "brammoric:" URI whose target is "login" or "confirm-desktop".
    static bool isLoginLink(const std::optional<QUrl>& url);
    // Throws QrLoginError (invalidLink) for anything that is not a usable login link, among them
    // oversized links and links that repeat a parameter their kind reads.
    static LoginLink parse(const QString& text);

    // An unverified device text fit to show: control and direction/invisible marks become
    // blanks, white space runs collapse, trimmed, at most 64 user-perceived characters.
    static QString deviceLabel(const QString& text);
    // The cleaned platform and name, the non-empty ones joined with " · ".
    QString deviceLine() const;
};
