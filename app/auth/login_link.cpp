/*
 * Recognises the client's login deep links, reads them, and makes the device text they carry fit
 * to show. isLoginLink looks at scheme and target only; parse repeats that check, reads the
 * parameters of the link's kind and leaves through invalid() at the first broken rule. parse only
 * trims name and platform, so text for display has to go through deviceLabel or deviceLine.
 */
#include "app/auth/login_link.h"

#include "app/auth/qr_login_error.h"

#include <QTextBoundaryFinder>
#include <QUrlQuery>

namespace {

const QString kScheme = QStringLiteral("brammoric");
// Targets are compared after lower-casing, so these two must stay in lower case.
const QString kTokenTarget = QStringLiteral("login");
const QString kConfirmTarget = QStringLiteral("confirm-desktop");

QString targetOf(const QUrl& url)
{
    QString target = url.host().isEmpty() ? url.path() : url.host();
    target.remove(QLatin1Char('/'));
    return target.toLower();
}

[[noreturn]] void invalid()
{
    throw QrLoginError(QrLoginReason::invalidLink);
}

// The trimmed value of a parameter; absent counts as empty. A parameter given twice is
// ambiguous, and the link is refused rather than one of its values picked.
QString single(const QUrlQuery& query, const QString& name)
{
    const QStringList values = query.allQueryItemValues(name, QUrl::FullyDecoded);
    if (values.size() > 1)
        invalid();
    return values.isEmpty() ? QString() : values.first().trimmed();
}

} // namespace

bool LoginLink::isLoginLink(const std::optional<QUrl>& url)
{
    if (!url || !url->isValid() || url->scheme().compare(kScheme, Qt::CaseInsensitive) != 0)
        return false;
    const QString target = targetOf(*url);
    return target == kTokenTarget || target == kConfirmTarget;
}

LoginLink LoginLink::parse(const QString& text)
{
    if (text.size() > kMaxLength)
        invalid();
    const QUrl url(text, QUrl::StrictMode);
    if (!isLoginLink(url))
        invalid();
    const QUrlQuery query(url);
    LoginLink link;
    link.airportId = single(query, QStringLiteral("airport"));
    if (targetOf(url) == kConfirmTarget) {
        link.kind = QuickLoginKind::desktopConfirm;
        link.sid = single(query, QStringLiteral("sid"));
        link.name = single(query, QStringLiteral("name"));
        link.platform = single(query, QStringLiteral("platform"));
        // The airport may be empty for this kind, the session id may not.
        if (link.sid.isEmpty())
            invalid();
        return link;
    }
    link.kind = QuickLoginKind::tokenLogin;
    link.token = single(query, QStringLiteral("token"));
    link.code = single(query, QStringLiteral("code"));
    // An empty code is accepted; airport and token are required.
    if (link.airportId.isEmpty() || link.token.isEmpty())
        invalid();
    return link;
}

namespace {

bool hiddenMark(char32_t c)
{
    // U+200C and U+200D are not in the set, so joined emoji and scripts that need joiners survive.
    return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)
        || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

} // namespace

QString LoginLink::deviceLabel(const QString& text)
{
    QString blanked;
    blanked.reserve(text.size());
    // Goes by code point, so a surrogate pair stays whole. A blank instead of nothing keeps two
    // words apart that only a line break separated.
    for (const char32_t c : text.toUcs4()) {
        const bool control = QChar::category(c) == QChar::Other_Control;
        if (control || hiddenMark(c))
            blanked += QLatin1Char(' ');
        else
            blanked += QString::fromUcs4(&c, 1);
    }
    const QString cleaned = blanked.simplified();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, cleaned);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) {
        // Cuts at a grapheme boundary, so no combined character is split; a text of exactly 64
        // comes back whole.
        if (++count == 64)
            return cleaned.left(static_cast<int>(graphemes.position()));
    }
    return cleaned;
}

QString LoginLink::deviceLine() const
{
    QStringList parts;
    for (const QString& value : { deviceLabel(platform), deviceLabel(name) }) {
        if (!value.isEmpty())
            parts << value;
    }
    return parts.join(QStringLiteral(" · "));
}
