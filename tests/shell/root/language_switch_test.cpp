// A language switch while the root shell runs: every tab page and sub-page, the bars and the
// home page's status read in the new language at once, without a restart. The check reads
// every text the user can see (labels, buttons, fields' hints, tooltips, accessible names,
// list rows) and fails on any that is still an English text of the table.

#include "app/presenters/root_shell_state.h"
#include "app/presenters/settings_service_source.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/root/root_shell_new.h"
#include "app/shell/root/shell_localized_texts.h"
#include "app/shell/root/sub_page_factory.h"
#include "app/storage/settings_service.h"

#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

// The English texts of the table that a table of `language` words differently: an English text
// that some key keeps in that language too ("VPN") is no sign of a stale page and is left out.
QSet<QString> englishOnlyTexts(const QString& language)
{
    QFile file(QStringLiteral(VELMORA_L10N_TABLE));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << VELMORA_L10N_TABLE;
        return {};
    }
    QSet<QString> english;
    QSet<QString> kept;
    const auto forms = [](const QJsonValue& text) {
        QStringList all;
        if (text.isObject())
            for (const QJsonValue& form : text.toObject())
                all << form.toString();
        else
            all << text.toString();
        return all;
    };
    for (const QJsonValue& row : QJsonDocument::fromJson(file.readAll()).object().value(u"keys").toArray()) {
        const QJsonObject texts = row.toObject().value(u"texts").toObject();
        // A placeholder makes a template, which is never shown as it stands.
        for (const QString& text : forms(texts.value(u"en"))) {
            if (text.contains(u'{') || text.trimmed().size() < 3)
                continue;
            const QJsonValue own = texts.value(language == u"zh_TW" && !texts.contains(language) ? QStringLiteral("zh") : language);
            if (own.isUndefined() || forms(own).contains(text))
                kept << text.trimmed();
            else
                english << text.trimmed();
        }
    }
    return english - kept;
}

// Every text a user can read in the widget's visible tree.
QStringList visibleTexts(QWidget* root)
{
    QStringList texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : std::as_const(widgets)) {
        if (!w->isVisibleTo(root))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        if (auto* field = qobject_cast<QLineEdit*>(w))
            texts << field->placeholderText();
        if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
            for (int row = 0; row < view->model()->rowCount(); ++row)
                texts << view->model()->index(row, 0).data().toString();
        }
        texts << w->toolTip() << w->accessibleName();
    }
    return texts;
}

// The texts (or the lines of them, or the label before a ": ") that are still English, joined
// for the failure message; empty when there are none.
std::string staleTexts(QWidget* root, const QSet<QString>& english)
{
    QStringList stale;
    for (const QString& text : visibleTexts(root)) {
        for (const QString& line : text.split(u'\n')) {
            const QString trimmed = line.trimmed();
            const QString lead = trimmed.section(QStringLiteral(": "), 0, 0);
            if (english.contains(trimmed) || english.contains(lead))
                stale << trimmed;
        }
    }
    stale.removeDuplicates();
    return stale.join(QStringLiteral(" | ")).toStdString();
}

class LanguageSwitchTest : public VirtualTimeTest {
protected:
    LanguageSwitchTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
    {
        EXPECT_TRUE(settings.load().isReady());
        previousSource = &SettingsSource::instance();
        source = new SettingsServiceSource(settings);
        SettingsSource::setInstance(source);
        SubPageFactory::Services services;
        services.settings = &settings;
        factory = std::make_unique<SubPageFactory>(services);
        SubPageFactory::setInstance(factory.get());
        LocaleController::instance().setLocale(QLocale(QLocale::English));
    }
    ~LanguageSwitchTest() override
    {
        shell.reset();
        settle();
        SubPageFactory::setInstance(nullptr);
        SettingsSource::setInstance(previousSource);
        delete source;
        LocaleController::instance().setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void build(int width)
    {
        RootShellState::Services services;
        services.clock = &clock();
        services.settings = &settings;
        services.windowManager = &window;
        services.disconnect = [] { return Future<bool>::ready(true); };
        RootShellState::ScreenHooks hooks;
        hooks.shellTexts = localizedShellTexts(nullptr);
        auto* state = new RootShellState(RootShellState::Inputs {}, std::move(hooks), services);
        shell = std::make_unique<RootShellNew>(state, &window);
        shell->resize(width, 700);
        shell->show();
        settle();
    }
    void settle()
    {
        advance(1s);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ShellNavigation& nav() const { return shell->state().navigation(); }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    SettingsSource* previousSource = nullptr;
    SettingsServiceSource* source = nullptr;
    std::unique_ptr<SubPageFactory> factory;
    FakeWindowManager window;
    std::unique_ptr<RootShellNew> shell;
};

// The rule subscriptions' sub-page needs the rule service's rig; its switch is checked with the
// rule pages' tests (RuleSubListInShellTest).
struct View {
    const char* name;
    std::function<void(ShellNavigation&)> open;
};

const View kViews[] = {
    { "home", [](ShellNavigation& n) { n.switchTab(0); } },
    { "subscription", [](ShellNavigation& n) { n.switchTab(1); } },
    { "invite", [](ShellNavigation& n) { n.switchTab(2); } },
    { "announcements", [](ShellNavigation& n) { n.switchTab(3); } },
    { "profile", [](ShellNavigation& n) { n.switchTab(4); } },
    { "settings", [](ShellNavigation& n) { n.switchTab(5); } },
    { "order history", [](ShellNavigation& n) { n.openOrderHistory(); } },
    { "tools", [](ShellNavigation& n) { n.openTools(); } },
    { "connection history", [](ShellNavigation& n) { n.openConnectionHistory(); } },
    { "bundle runtime details", [](ShellNavigation& n) { n.openBundleRuntimeDetails(); } },
    { "device management", [](ShellNavigation& n) { n.openDeviceManagement(); } },
};

TEST_F(LanguageSwitchTest, EveryTabAndSubPageReadsInTheNewLanguageAtOnce)
{
    for (const char* language : { "zh", "ar", "zh_TW" }) {
        const QSet<QString> english = englishOnlyTexts(QString::fromLatin1(language));
        ASSERT_GT(english.size(), 500) << language;
        for (const View& view : kViews) {
            SCOPED_TRACE(std::string(language) + " / " + view.name);
            LocaleController::instance().setLocale(QLocale(QLocale::English));
            build(1200);
            // Every tab built and cached in English, then the view in front.
            for (int tab = 1; tab <= 5; ++tab) {
                nav().switchTab(tab);
                settle();
            }
            view.open(nav());
            settle();
            ASSERT_FALSE(staleTexts(shell.get(), english).empty()) << "the check sees the English page";

            LocaleController::instance().setLocale(QLocale(QString::fromLatin1(language)));
            QApplication::processEvents();
            EXPECT_EQ(staleTexts(shell.get(), english), "") << "the page in front";
            settle();
            EXPECT_EQ(staleTexts(shell.get(), english), "") << "once its data arrived";
            // The others, built while English, when they come to the front again.
            for (int tab = 0; tab <= 5; ++tab) {
                nav().switchTab(tab);
                settle();
                EXPECT_EQ(staleTexts(shell.get(), english), "") << "tab " << tab;
            }
            shell.reset();
            settle();
        }
    }
}

TEST_F(LanguageSwitchTest, TheHomeStatusLineFollowsTheSwitchAndArabicTurnsTheShellRightToLeft)
{
    build(1200);
    shell->state().presenter().show(ShellStatus::disconnected, QString());
    shell->state().presenter().presentDropped(false);
    settle();
    auto* title = shell->findChild<QLabel*>(QStringLiteral("home_status_title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), QStringLiteral("Disconnected"));
    EXPECT_FALSE(shell->findChild<QLabel*>(QStringLiteral("home_status_message"))) << "the line repeats the title";

    LocaleController::instance().setLocale(QLocale(QLocale::Chinese));
    QApplication::processEvents();
    // No second line in the old language under the new title.
    const auto* message = shell->findChild<QLabel*>(QStringLiteral("home_status_message"));
    EXPECT_FALSE(message && message->isVisibleTo(shell.get())) << qPrintable(message ? message->text() : QString());
    EXPECT_EQ(shell->state().presenter().statusText(), shell->findChild<QLabel*>(QStringLiteral("home_status_title"))->text());
    EXPECT_EQ(shell->layoutDirection(), Qt::LeftToRight);

    LocaleController::instance().setLocale(QLocale(QLocale::Arabic));
    QApplication::processEvents();
    EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(shell->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(shell->state().presenter().statusText(), shell->findChild<QLabel*>(QStringLiteral("home_status_title"))->text());
}

} // namespace
