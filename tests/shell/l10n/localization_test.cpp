#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/language_names.h"

#include <QApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <tuple>

namespace {

const AppLocalizations& table(const char* locale)
{
    return lookupAppLocalizations(QLocale(QString::fromLatin1(locale)));
}

// Restores the process-wide locale after a test moves it.
class CurrentLocaleTest : public ::testing::Test {
protected:
    void TearDown() override { LocaleController::instance().setLocale(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

} // namespace

TEST(LocalizationLookup, PicksTheTableOfTheLanguage)
{
    const std::pair<const char*, const char*> cases[] = {
        { "zh_TW", "zh_TW" },
        { "zh_HK", "zh" },
        { "zh_CN", "zh" },
        { "zh", "zh" },
        { "zh_Hant_HK", "zh" },
        { "in", "id" },
        { "in_ID", "id" },
        { "pt_BR", "pt" },
        { "en_GB", "en" },
        { "ar_SA", "ar" },
        { "de_AT", "de" },
        { "es", "es" },
        { "fr_CA", "fr" },
        { "hi", "hi" },
        { "ja", "ja" },
        { "ko", "ko" },
        { "ru", "ru" },
        { "th", "th" },
        { "tr", "tr" },
        { "vi", "vi" },
    };
    for (const auto& [locale, expected] : cases) {
        EXPECT_EQ(table(locale).localeName(), QString::fromLatin1(expected)) << locale;
    }
}

TEST(LocalizationLookup, UnsupportedLanguageFailsNamingTheLocale)
{
    for (const char* locale : { "iw", "nl_NL", "C" }) {
        EXPECT_FALSE(isSupportedLocale(QLocale(QString::fromLatin1(locale)))) << locale;
        try {
            table(locale);
            ADD_FAILURE() << locale << " loaded a table";
        } catch (const UnsupportedLocaleError& error) {
            const QString name = QLocale(QString::fromLatin1(locale)).name();
            EXPECT_TRUE(
                error.message().startsWith(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\"").arg(name)))
                << qPrintable(error.message());
        }
    }
    EXPECT_TRUE(isSupportedLocale(QLocale(QStringLiteral("zh_TW"))));
}

TEST(LocalizationLookup, TablesAreSharedInstances)
{
    EXPECT_EQ(&table("pt_BR"), &table("pt_PT"));
    EXPECT_NE(&table("zh_TW"), &table("zh_CN"));
}

TEST(LocalizationTexts, NetworkErrorRowInAllSixteenLanguages)
{
    const std::pair<const char*, const char*> rows[] = {
        { "ar", "خطأ في الشبكة، يرجى المحاولة لاحقًا" },
        { "de", "Netzwerkfehler, bitte versuchen Sie es später erneut" },
        { "en", "Network error, please try again later" },
        { "es", "Error de red, inténtelo de nuevo más tarde" },
        { "fr", "Erreur réseau, veuillez réessayer plus tard" },
        { "hi", "नेटवर्क त्रुटि, कृपया बाद में पुनः प्रयास करें" },
        { "id", "Kesalahan jaringan, silakan coba lagi nanti" },
        { "ja", "ネットワークエラー、後でもう一度お試しください" },
        { "ko", "네트워크 오류, 나중에 다시 시도하십시오" },
        { "pt", "Erro de rede, tente novamente mais tarde" },
        { "ru", "Ошибка сети, попробуйте позже" },
        { "th", "เครือข่ายขัดข้อง โปรดลองใหม่ในภายหลัง" },
        { "tr", "Ağ hatası, lütfen daha sonra tekrar deneyin" },
        { "vi", "Lỗi mạng, vui lòng thử lại sau" },
        { "zh_TW", "網路錯誤，請稍後重試" },
        { "zh", "网络开小差了，请稍后重试" },
    };
    for (const auto& [locale, text] : rows) {
        EXPECT_EQ(table(locale).networkErrorTryLater(), QString::fromUtf8(text)) << locale;
    }
}

TEST(LocalizationTexts, RowsWhoseWordingIsFixed)
{
    using Text = QString (*)(const AppLocalizations&);
    struct Row {
        const char* locale;
        Text text;
        const char* expected;
    };
    const Row rows[] = {
        { "tr", [](const AppLocalizations& l) { return l.laterShort(); }, "Daha Sonra" },
        { "tr", [](const AppLocalizations& l) { return l.later(); }, "Daha sonra" },
        { "zh_TW", [](const AppLocalizations& l) { return l.laterShort(); }, "稍後" },
        { "zh_TW", [](const AppLocalizations& l) { return l.later(); }, "稍後再說" },
        { "en", [](const AppLocalizations& l) { return l.later(); }, "Later" },
        { "en", [](const AppLocalizations& l) { return l.laterShort(); }, "Later" },
        { "zh_TW", [](const AppLocalizations& l) { return l.copiedToClipboard(); }, "已複製到剪貼板" },
        { "zh_TW", [](const AppLocalizations& l) { return l.copiedToClipboardShort(); }, "已複製到剪貼簿" },
        { "zh", [](const AppLocalizations& l) { return l.copiedToClipboard(); }, "已复制到剪贴板" },
        { "zh", [](const AppLocalizations& l) { return l.copiedToClipboardShort(); }, "已复制到剪贴板" },
        { "ar", [](const AppLocalizations& l) { return l.failNodeConfigInvalid(); },
            "إعدادات هذه العقدة غير صالحة أو ناقصة. حدّث قائمة العقد ثم جرّب عقدة أخرى." },
        { "zh_TW", [](const AppLocalizations& l) { return l.failNodeConfigInvalid(); },
            "此節點設定無效或不完整。請重新整理節點列表後改用其他節點。" },
        { "zh", [](const AppLocalizations& l) { return l.failNodeConfigInvalid(); },
            "此节点配置无效或不完整。请刷新节点列表后改用其他节点。" },
        { "de", [](const AppLocalizations& l) { return l.failNodeConfigInvalid(); },
            "This node's configuration is invalid or incomplete. Refresh the node list, then try another node." },
        { "en", [](const AppLocalizations& l) { return l.connecting(); }, "Connecting..." },
        { "en", [](const AppLocalizations& l) { return l.connectingEllipsis(); }, "Connecting…" },
        { "en", [](const AppLocalizations& l) { return l.daysSuffix(); }, " days" },
        { "zh", [](const AppLocalizations& l) { return l.daysSuffix(); }, "天" },
        { "en", [](const AppLocalizations& l) { return l.devicesSuffix(); }, " devices" },
        { "zh", [](const AppLocalizations& l) { return l.daysValiditySuffix(); }, "天有效期" },
        { "en", [](const AppLocalizations& l) { return l.priceSuffixHalfYear(); }, "/6mo" },
        { "zh", [](const AppLocalizations& l) { return l.priceSuffixHalfYear(); }, "半年" },
        { "en", [](const AppLocalizations& l) { return l.periodHalfYearly(); }, "Half Yearly" },
        { "en", [](const AppLocalizations& l) { return l.halfYearly(); }, "Half-yearly" },
        { "zh", [](const AppLocalizations& l) { return l.halfYearly(); }, "半年付" },
        { "en", [](const AppLocalizations& l) { return l.resetPortsToDefaults(); }, "Reset to defaults (21080 / 21081)" },
        { "en", [](const AppLocalizations& l) { return l.paymentPageOpenReturn(); },
            "The payment page is open in your browser.\nPlease complete payment and come back." },
        { "zh", [](const AppLocalizations& l) { return l.paymentPageOpenReturn(); }, "已在浏览器中打开支付页面\n请完成支付后返回" },
        { "en", [](const AppLocalizations& l) { return l.onlineCount(3); }, "3 online" },
        { "zh", [](const AppLocalizations& l) { return l.onlineCount(3); }, "3 台在线" },
        { "en", [](const AppLocalizations& l) { return l.deviceRemoved(QStringLiteral("PC-1")); }, "Device PC-1 removed" },
        { "zh", [](const AppLocalizations& l) { return l.deviceRemoved(QStringLiteral("PC-1")); }, "已移除设备 PC-1" },
        { "zh_TW", [](const AppLocalizations& l) { return l.deviceRemoved(QStringLiteral("PC-1")); }, "已移除裝置 PC-1" },
        { "ar", [](const AppLocalizations& l) { return l.deviceRemoved(QStringLiteral("PC-1")); }, "تمت إزالة الجهاز PC-1" },
        { "en", [](const AppLocalizations& l) { return l.confirmRemoveDevice(QStringLiteral("PC-1")); },
            "Are you sure you want to remove device \"PC-1\"? The device will be forced offline." },
        { "zh", [](const AppLocalizations& l) { return l.confirmRemoveDevice(QStringLiteral("PC-1")); },
            "确定要移除设备 \"PC-1\" 吗？该设备将被强制下线。" },
        { "zh_TW", [](const AppLocalizations& l) { return l.confirmRemoveDevice(QStringLiteral("PC-1")); },
            "確定要移除裝置「PC-1」嗎？該裝置將被強制登出。" },
        { "en", [](const AppLocalizations& l) { return l.orderTotal(QStringLiteral("12.50")); }, "Order total: ¥12.50" },
        { "zh", [](const AppLocalizations& l) { return l.orderTotal(QStringLiteral("12.50")); }, "订单金额: ¥12.50" },
        { "ar", [](const AppLocalizations& l) { return l.orderTotal(QStringLiteral("12.50")); }, "إجمالي الطلب: 12.50 يوان" },
        { "en", [](const AppLocalizations& l) { return l.insufficientBalancePayMore(QStringLiteral("3.00")); },
            "Not enough balance — pay another ¥3.00 to continue." },
        { "zh", [](const AppLocalizations& l) { return l.insufficientBalancePayMore(QStringLiteral("3.00")); }, "余额不足,还需支付 ¥3.00" },
        { "zh_TW", [](const AppLocalizations& l) { return l.insufficientBalancePayMore(QStringLiteral("3.00")); },
            "餘額不足，還需支付 ¥3.00 才能繼續。" },
        { "en", [](const AppLocalizations& l) { return l.successCount(QStringLiteral("2")); }, "Success: 2/3" },
        { "en", [](const AppLocalizations& l) { return l.pingSucceeded(QStringLiteral("h"), QStringLiteral("12 ms")); },
            "Ping h succeeded, latency: 12 ms" },
        { "zh", [](const AppLocalizations& l) { return l.failLocalPortsInUse(QStringLiteral("21080, 21081")); },
            "本地代理端口 21080, 21081 已被占用。请关闭占用端口的程序，或在“设置 → 本地代理”中修改端口。" },
        { "en", [](const AppLocalizations& l) { return l.register_(); }, "Register" },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.text(table(row.locale)), QString::fromUtf8(row.expected)) << row.locale << " " << row.expected;
    }
}

TEST(LocalizationTexts, MessagesInsertValuesAsGiven)
{
    EXPECT_EQ(table("en").reasonLine(QString()), QStringLiteral("Reason: "));
    EXPECT_EQ(table("zh").reasonLine(QString()), QStringLiteral("原因："));
    EXPECT_EQ(table("en").reasonLine(QStringLiteral("  x ")), QStringLiteral("Reason:   x "));
    // An inserted value that looks like a placeholder stays as it is.
    EXPECT_EQ(table("en").failedWithReason(QStringLiteral("{reason}\u0001")), QStringLiteral("Failed ({reason}\u0001)"));
    EXPECT_EQ(table("en").qrValidFor(-7), QStringLiteral("QR valid for -7s"));
    EXPECT_EQ(table("zh").qrValidFor(120), QStringLiteral("二维码剩余 120 秒"));
    EXPECT_EQ(table("en").systemProxyManualSetup(21081, 21080),
        QStringLiteral("System proxy is inactive or could not be verified. Connections are retained. Set your app proxy "
                       "manually: HTTP 127.0.0.1:21081 · SOCKS 127.0.0.1:21080"));
}

TEST(LocalizationTexts, CountedTextsTakeTheFormOfTheCount)
{
    EXPECT_EQ(table("en").chainDialogNodeCount(1), QStringLiteral("1 node"));
    EXPECT_EQ(table("en").chainDialogNodeCount(0), QStringLiteral("0 nodes"));
    EXPECT_EQ(table("en").chainDialogNodeCount(2), QStringLiteral("2 nodes"));
    const std::pair<int, const char*> arabic[] = {
        { 0, "لا توجد عقد" },
        { 1, "عقدة واحدة" },
        { 2, "عقدتان" },
        { 3, "3 عقد" },
        { 10, "10 عقد" },
        { 11, "11 عقدة" },
        { 99, "99 عقدة" },
        { 100, "100 عقدة" },
        { 103, "103 عقد" },
    };
    for (const auto& [count, text] : arabic)
        EXPECT_EQ(table("ar").chainDialogNodeCount(count), QString::fromUtf8(text)) << count;
    EXPECT_EQ(table("zh").chainDialogNodeCount(1), QStringLiteral("1 个节点"));
    // A table that shows the English text counts by the English rules.
    EXPECT_EQ(table("ja").chainDialogNodeCount(1), QStringLiteral("1 node"));
    EXPECT_EQ(table("en").importGroupTotal(QStringLiteral("Direct"), 1), QStringLiteral("Direct (1 entry)"));
    EXPECT_EQ(table("ar").importGroupTotal(QStringLiteral("X"), 2), QStringLiteral("X (إدخالان)"));
    EXPECT_EQ(table("en").maxDevicesAllowed(1), QStringLiteral("Max 1 device allowed"));
    // The node picker's line, in every language with its own forms.
    EXPECT_EQ(table("en").nodesAvailable(1), QStringLiteral("1 node available"));
    EXPECT_EQ(table("en").nodesAvailable(4), QStringLiteral("4 nodes available"));
    EXPECT_EQ(table("ar").nodesAvailable(2), QStringLiteral("عقدتان متاحتان"));
    EXPECT_EQ(table("ru").nodesAvailable(2), QStringLiteral("2 узла доступно"));
    EXPECT_EQ(table("ru").nodesAvailable(5), QStringLiteral("5 узлов доступно"));
    EXPECT_EQ(table("fr").nodesAvailable(0), QStringLiteral("0 nœud disponible"));
    EXPECT_EQ(table("zh_TW").nodesAvailable(1), QStringLiteral("1 個可用節點"));
}

TEST(LocalizationFallbacks, EachKindFallsBackAsItsTablesSay)
{
    // Every kind-2 and kind-3 text of the table now has its Arabic and Traditional Chinese forms
    // (the generator's tests cover those kinds' fallbacks): kind 4 keeps its own in both, and
    // Japanese and Korean return English.
    EXPECT_EQ(table("zh_TW").systemProxyManualSetup(1, 2),
        QStringLiteral("系統代理未生效或暫時無法確認，現有連線已保留。請手動設定代理：HTTP 127.0.0.1:1 · SOCKS 127.0.0.1:2"));
    EXPECT_TRUE(table("ar").systemProxyManualSetup(1, 2).startsWith(QStringLiteral("وكيل النظام")));
    EXPECT_EQ(table("ja").systemProxyManualSetup(1, 2), table("en").systemProxyManualSetup(1, 2));
    EXPECT_EQ(table("ar").gotIt(), QStringLiteral("حسنًا"));
    EXPECT_EQ(table("ko").gotIt(), QStringLiteral("Got it"));
    EXPECT_EQ(table("zh_TW").gotIt(), QStringLiteral("知道了"));
    // Kind 4: Arabic and Traditional have their own, Japanese returns English, never empty.
    EXPECT_EQ(table("ja").failedWithReason(QStringLiteral("x")), QStringLiteral("Failed (x)"));
    EXPECT_EQ(table("zh_TW").failedWithReason(QStringLiteral("x")), QStringLiteral("失敗 (x)"));
    EXPECT_NE(table("ar").failedWithReason(QStringLiteral("x")), QStringLiteral("Failed (x)"));
    // Kind 16: every language its own.
    EXPECT_EQ(table("ja").cancel(), QStringLiteral("キャンセル"));
    // Kind 1: one text everywhere.
    for (const QString& name : appLocalizationTableNames()) {
        EXPECT_EQ(lookupAppLocalizations(QLocale(name)).ping(), QStringLiteral("Ping")) << qPrintable(name);
    }
}

TEST(LocaleHelpers, ChineseTestsAndTraceLabel)
{
    EXPECT_TRUE(isChineseLocale(QLocale(QStringLiteral("zh_TW"))));
    EXPECT_TRUE(isChineseLocale(QLocale(QStringLiteral("ZH"))));
    EXPECT_FALSE(isChineseLocale(QLocale(QStringLiteral("ja"))));
    EXPECT_EQ(traceIdLabel(QLocale(QStringLiteral("zh_TW"))), QStringLiteral("关联ID"));
    EXPECT_EQ(traceIdLabel(QLocale(QStringLiteral("en"))), QStringLiteral("Trace ID"));
    EXPECT_EQ(traceIdLabel(QLocale(QStringLiteral("ar"))), QStringLiteral("Trace ID"));
}

TEST(LocaleHelpers, NonEmptyTrimmedOr)
{
    EXPECT_EQ(nonEmptyTrimmedOr(QStringLiteral("fb"), QStringLiteral(" \t\n ")), QStringLiteral("fb"));
    EXPECT_EQ(nonEmptyTrimmedOr(QStringLiteral("fb"), QString()), QStringLiteral("fb"));
    EXPECT_EQ(nonEmptyTrimmedOr(QStringLiteral("fb"), QStringLiteral("  msg \n")), QStringLiteral("msg"));
}

TEST(LocaleHelpers, PluralCategoriesFollowTheLanguage)
{
    using C = PluralCategory;
    const std::tuple<const char*, qint64, C> cases[] = {
        { "en", 1, C::one },
        { "en", 0, C::other },
        { "en", -1, C::one },
        { "de", 21, C::other },
        { "fr", 0, C::one },
        { "fr", 2, C::other },
        { "pt", 1, C::one },
        { "hi", 0, C::one },
        { "tr", 1, C::one },
        { "ru", 1, C::one },
        { "ru", 2, C::few },
        { "ru", 5, C::many },
        { "ru", 11, C::many },
        { "ru", 12, C::many },
        { "ru", 21, C::one },
        { "ru", 22, C::few },
        { "ru", 111, C::many },
        { "ar", 0, C::zero },
        { "ar", 1, C::one },
        { "ar", 2, C::two },
        { "ar", 3, C::few },
        { "ar", 10, C::few },
        { "ar", 11, C::many },
        { "ar", 99, C::many },
        { "ar", 100, C::other },
        { "ar", 102, C::other },
        { "ar", 111, C::many },
        { "ja", 1, C::other },
        { "zh_TW", 1, C::other },
    };
    for (const auto& [language, count, category] : cases)
        EXPECT_EQ(pluralCategory(QString::fromLatin1(language), count), category) << language << " " << count;
}

TEST(LocaleHelpers, OnlyArabicIsRightToLeft)
{
    EXPECT_EQ(layoutDirectionFor(QLocale(QStringLiteral("ar_EG"))), Qt::RightToLeft);
    for (const char* name : { "en", "zh_TW", "de", "hi", "th" }) {
        EXPECT_EQ(layoutDirectionFor(QLocale(QString::fromLatin1(name))), Qt::LeftToRight) << name;
    }
}

TEST_F(CurrentLocaleTest, ControllerDrivesTablesHelpersAndDirection)
{
    LocaleController& controller = LocaleController::instance();
    QSignalSpy changed(&controller, &LocaleController::localeChanged);
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("en"));
    EXPECT_FALSE(isChineseLocale());

    controller.setLocale(QLocale(QStringLiteral("zh_TW")));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QLocale>().name(), QStringLiteral("zh_TW"));
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("zh_TW"));
    EXPECT_TRUE(isChineseLocale());
    EXPECT_EQ(traceIdLabel(), QStringLiteral("关联ID"));

    controller.setLocale(QLocale(QStringLiteral("zh_TW")));
    EXPECT_EQ(changed.count(), 1);

    controller.setLocale(QLocale(QStringLiteral("ar_EG")));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("ar"));

    // An unsupported locale shows the English template instead of failing.
    controller.setLocale(QLocale(QStringLiteral("nl_NL")));
    EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("en"));
}

TEST_F(CurrentLocaleTest, TheLanguageToastNamesTheLanguageInTheNewLanguage)
{
    LocaleController& controller = LocaleController::instance();
    EXPECT_EQ(languageChangedText(QStringLiteral("en")), QStringLiteral("Language changed to English"));
    EXPECT_EQ(languageChangedText(QStringLiteral("auto")), QStringLiteral("The language now follows the system"));
    controller.setLocale(QLocale(QStringLiteral("zh")));
    EXPECT_EQ(languageChangedText(QStringLiteral("zh_TW")), QStringLiteral("语言已切换为繁體中文"));
    controller.setLocale(QLocale(QStringLiteral("ar")));
    EXPECT_EQ(languageChangedText(QStringLiteral("ar")), QStringLiteral("تم تغيير اللغة إلى العربية"));
}
