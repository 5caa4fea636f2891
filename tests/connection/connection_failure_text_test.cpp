// The user's sentence for a failure: the kind's message in the chosen language and the code.

#include "app/connection/screens/connection_failure_text.h"
#include "app/shell/l10n/app_localizations.h"

#include <gtest/gtest.h>

namespace {

// Pins the language to English, so the expected sentences do not depend on the locale of the
// machine that runs the tests.
const AppLocalizations& english()
{
    return lookupAppLocalizations(QLocale(QStringLiteral("en")));
}

// The raw failure text never reaches the user in these cases: it is classified first, and only the
// kind's sentence and the code are shown.
TEST(ConnectionFailureText, MessageOfTheKindThenTheDiagnosticCode)
{
    EXPECT_EQ(connectionFailureText(english(), QStringLiteral("connection refused")),
        QStringLiteral("The node refused the connection. Try another node; if many nodes refuse, check firewall or network filtering. "
                       "Diagnostic code: TW-C304"));
    // An empty failure text still gives a full sentence, the general one with TW-C000.
    EXPECT_EQ(connectionFailureText(english(), QString()),
        QStringLiteral("Connection failed. Try another node; if it still fails, contact support. Diagnostic code: TW-C000"));
    EXPECT_EQ(connectionFailureText(english(), QStringLiteral("open /dev/net/tun: permission denied")),
        QStringLiteral("TUN mode cannot start on this device. Update or repair TUN support, or switch to System Proxy mode. "
                       "Diagnostic code: TW-C402"));
}

// One kind has two sentences, and the choice depends on whether the classifier found ports in the
// text.
TEST(ConnectionFailureText, OccupiedPortsAreNamedWhenTheTextGivesThem)
{
    // The ports are joined with a comma and a space inside the sentence.
    EXPECT_EQ(connectionFailureText(english(), QStringLiteral("local proxy port already in use: 21080, 21081")),
        QStringLiteral("Local proxy port(s) 21080, 21081 are already in use. Close the conflicting app or change them in Settings → "
                       "Local Proxy. Diagnostic code: TW-C104"));
    // With no ports in the text the sentence speaks of "a configured local proxy port" and does
    // not leave a gap where the numbers would stand.
    EXPECT_EQ(connectionFailureText(english(), QStringLiteral("address already in use")),
        QStringLiteral("A configured local proxy port is already in use. Close the conflicting app or change the port in Settings → "
                       "Local Proxy. Diagnostic code: TW-C104"));
}

// The expected wording holds for a Linux desktop, so the test depends on the platform it is built
// for.
TEST(ConnectionFailureText, AnUnrestoredSystemProxyNamesTheLinuxDesktopInEveryLanguage)
{
    const QString failure = QStringLiteral("system proxy settings could not be restored");
    EXPECT_EQ(connectionFailureText(english(), failure),
        QStringLiteral("The app disconnected, but the desktop's proxy settings could not be restored. Turn off the network proxy in "
                       "Settings → Network → Network Proxy, then restart the app. Diagnostic code: TW-C106"));
    const QString inEnglish = connectionFailureText(english(), failure);
    // English is left out because it is the text that the others are compared with.
    for (const char* language : { "ar", "de", "es", "fr", "hi", "id", "ja", "ko", "pt", "ru", "th", "tr", "vi", "zh", "zh_TW" }) {
        const QString text = connectionFailureText(lookupAppLocalizations(QLocale(QString::fromLatin1(language))), failure);
        EXPECT_FALSE(text.contains(QStringLiteral("macOS"))) << language << ": " << text.toStdString();
        // A lookup that fell back to English would return an equal string, so a difference shows
        // that the language has its own translation.
        EXPECT_NE(text, inEnglish) << language << " has no text of its own";
        // The code must come last in every language, so that it can be found without reading the
        // sentence.
        EXPECT_TRUE(text.endsWith(QStringLiteral("TW-C106"))) << language << ": " << text.toStdString();
    }
}

TEST(ConnectionFailureText, FollowsTheLanguage)
{
    const AppLocalizations& chinese = lookupAppLocalizations(QLocale(QStringLiteral("zh")));
    const QString text = connectionFailureText(chinese, QStringLiteral("connection refused"));
    // The Chinese label uses the full-width colon with no space after it, unlike the English
    // "Diagnostic code: ".
    EXPECT_TRUE(text.endsWith(QStringLiteral("诊断码：TW-C304"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("The node refused")));
}

} // namespace
