#include "app/auth/login_link.h"
#include "app/auth/qr_login_error.h"

#include <gtest/gtest.h>

namespace {

struct LinkCase {
    const char* name;
    QString text;
    std::optional<LoginLink> expected; // none: refused
};

LoginLink tokenLink(const QString& token, const QString& airport, const QString& code = {})
{
    LoginLink link;
    link.kind = QuickLoginKind::tokenLogin;
    link.token = token;
    link.airportId = airport;
    link.code = code;
    return link;
}

LoginLink confirmLink(const QString& sid, const QString& airport, const QString& name = {}, const QString& platform = {})
{
    LoginLink link;
    link.kind = QuickLoginKind::desktopConfirm;
    link.sid = sid;
    link.airportId = airport;
    link.name = name;
    link.platform = platform;
    return link;
}

TEST(LoginLinkTest, ParsesTheTableOfLinks)
{
    const QList<LinkCase> cases {
        { "token login", QStringLiteral("brammoric://login?airport=AIRPORT_1&token=abc&code=42"),
            tokenLink(QStringLiteral("abc"), QStringLiteral("AIRPORT_1"), QStringLiteral("42")) },
        { "capitals in scheme and host, values keep case", QStringLiteral("BRAMMORIC://LOGIN?airport=Air&token=AbC"),
            tokenLink(QStringLiteral("AbC"), QStringLiteral("Air")) },
        { "values trimmed", QStringLiteral("brammoric://login?airport=%20A%20&token=%20t%20"),
            tokenLink(QStringLiteral("t"), QStringLiteral("A")) },
        { "path target with slashes", QStringLiteral("brammoric:/login/?airport=A&token=t"),
            tokenLink(QStringLiteral("t"), QStringLiteral("A")) },
        { "the host wins over the path", QStringLiteral("brammoric://login/confirm-desktop?airport=A&token=t&sid=s"),
            tokenLink(QStringLiteral("t"), QStringLiteral("A")) },
        { "desktop confirmation", QStringLiteral("brammoric://confirm-desktop?sid=S1&airport=A&name=My%20PC&platform=windows"),
            confirmLink(QStringLiteral("S1"), QStringLiteral("A"), QStringLiteral("My PC"), QStringLiteral("windows")) },
        { "confirmation by path between slashes, no airport", QStringLiteral("brammoric:/confirm-desktop/?sid=S1"),
            confirmLink(QStringLiteral("S1"), {}) },
        { "token login without airport", QStringLiteral("brammoric://login?token=t"), std::nullopt },
        { "token login with a blank token", QStringLiteral("brammoric://login?airport=A&token=%20%20"), std::nullopt },
        { "confirmation with a blank sid", QStringLiteral("brammoric://confirm-desktop?sid=%20&airport=A"), std::nullopt },
        { "another scheme", QStringLiteral("https://login?airport=A&token=t"), std::nullopt },
        { "another target", QStringLiteral("brammoric://settings?airport=A&token=t"), std::nullopt },
        { "not a URI at all", QStringLiteral("brammoric://lo gin?%zz"), std::nullopt },
        { "empty", QString(), std::nullopt },
        { "duplicate token", QStringLiteral("brammoric://login?airport=A&token=t1&token=t2"), std::nullopt },
        { "duplicate airport", QStringLiteral("brammoric://login?airport=A&airport=B&token=t"), std::nullopt },
        { "duplicate sid", QStringLiteral("brammoric://confirm-desktop?sid=S1&sid=S2"), std::nullopt },
        { "oversized", QStringLiteral("brammoric://login?airport=A&token=") + QString(5000, QLatin1Char('t')), std::nullopt },
        { "control characters in the host", QStringLiteral("brammoric://log\u0001in?airport=A&token=t"), std::nullopt },
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expected) {
            try {
                LoginLink::parse(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const QrLoginError& error) {
                EXPECT_EQ(error.reason(), QrLoginReason::invalidLink);
            }
            continue;
        }
        const LoginLink link = LoginLink::parse(c.text);
        EXPECT_EQ(link.kind, c.expected->kind);
        EXPECT_EQ(link.token, c.expected->token);
        EXPECT_EQ(link.airportId, c.expected->airportId);
        EXPECT_EQ(link.code, c.expected->code);
        EXPECT_EQ(link.sid, c.expected->sid);
        EXPECT_EQ(link.name, c.expected->name);
        EXPECT_EQ(link.platform, c.expected->platform);
    }
}

TEST(LoginLinkTest, OnlyLoginTargetsOfTheSchemeAreLoginLinks)
{
    EXPECT_TRUE(LoginLink::isLoginLink(QUrl(QStringLiteral("brammoric://login"))));
    EXPECT_TRUE(LoginLink::isLoginLink(QUrl(QStringLiteral("Brammoric:confirm-desktop"))));
    EXPECT_FALSE(LoginLink::isLoginLink(QUrl(QStringLiteral("brammoric://other"))));
    EXPECT_FALSE(LoginLink::isLoginLink(QUrl(QStringLiteral("https://login"))));
    EXPECT_FALSE(LoginLink::isLoginLink(std::nullopt));
}

} // namespace
