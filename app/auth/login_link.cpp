#include "app/auth/login_link.h"

#include "app/auth/qr_login_error.h"

#include <QUrlQuery>

namespace {

const QString kScheme = QStringLiteral("brammoric");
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
    throw QrLoginError(QStringLiteral("无效的链接"));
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
        if (link.sid.isEmpty())
            invalid();
        return link;
    }
    link.kind = QuickLoginKind::tokenLogin;
    link.token = single(query, QStringLiteral("token"));
    link.code = single(query, QStringLiteral("code"));
    if (link.airportId.isEmpty() || link.token.isEmpty())
        invalid();
    return link;
}
