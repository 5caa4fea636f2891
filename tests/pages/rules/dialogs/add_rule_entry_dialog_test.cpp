// The add-entry dialog and the rule-file chooser, offscreen by key.

#include "app/pages/rules/dialogs/add_rule_entry_dialog.h"
#include "app/pages/rules/dialogs/rule_file_picker.h"
#include "app/shell/l10n/locale_controller.h"
#include "tests/pages/rules/dialogs/rule_dialogs_test_support.h"
#include "tests/support/fixtures.h"

#include <QFileDialog>
#include <QTemporaryDir>

namespace {

class AddRuleEntryDialogTest : public VirtualTimeTest {
protected:
    // The dialog's texts as a Chinese window shows them.
    AddRuleEntryDialogTest() { LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China)); }
    ~AddRuleEntryDialogTest() override { LocaleController::instance().setLocale(QLocale(QLocale::English)); }
    DialogHost ui;
};

TEST_F(AddRuleEntryDialogTest, BlankTextKeepsAddDisabled)
{
    Future<std::optional<RuleEntry>> result = showAddRuleEntryDialog(ui.page);
    EXPECT_EQ(ui.find("add_rule_entry_add")->accessibleName(), QStringLiteral("添加"));
    EXPECT_FALSE(ui.active("add_rule_entry_add"));
    ui.type("add_rule_entry_host", QStringLiteral("   "));
    EXPECT_FALSE(ui.active("add_rule_entry_add"));
    ui.tap("add_rule_entry_add");
    QTest::keyClick(ui.find("add_rule_entry_host"), Qt::Key_Return);
    EXPECT_FALSE(result.isReady());
    ui.type("add_rule_entry_host", QStringLiteral("a"));
    EXPECT_TRUE(ui.active("add_rule_entry_add"));
}

TEST_F(AddRuleEntryDialogTest, TheHostComesBackTrimmedWithItsCapitalsAndALowerCaseKey)
{
    struct Case {
        const char* segment; // none: the initial choice
        RuleEntryAction action;
    } cases[] = { { nullptr, RuleEntryAction::proxy }, { "add_rule_entry_action_direct", RuleEntryAction::direct },
        { "add_rule_entry_action_block", RuleEntryAction::block } };
    for (const Case& c : cases) {
        ui.flushClosed();
        Future<std::optional<RuleEntry>> result = showAddRuleEntryDialog(ui.page);
        ui.type("add_rule_entry_host", QStringLiteral("  Full:Ads.Example.COM  "));
        if (c.segment)
            ui.tap(c.segment);
        ui.tap("add_rule_entry_add");
        ASSERT_TRUE(result.isReady());
        ASSERT_TRUE(result.result());
        const RuleEntry entry = *result.result();
        EXPECT_EQ(entry.host, QStringLiteral("Full:Ads.Example.COM"));
        EXPECT_EQ(entry.hostLower, QStringLiteral("full:ads.example.com"));
        EXPECT_EQ(entry.action, c.action);
        EXPECT_TRUE(entry.deliverable);
    }
}

TEST_F(AddRuleEntryDialogTest, CancelAfterChoosingBlockReturnsNothing)
{
    Future<std::optional<RuleEntry>> result = showAddRuleEntryDialog(ui.page);
    ui.type("add_rule_entry_host", QStringLiteral("geosite:cn"));
    ui.tap("add_rule_entry_action_block");
    EXPECT_EQ(ui.find<AddRuleEntryDialog>("add_rule_entry_dialog")->action(), RuleEntryAction::block);
    ui.tap("add_rule_entry_cancel");
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), std::nullopt);
    ui.flushClosed();
    EXPECT_FALSE(ui.find("add_rule_entry_dialog"));
}

class RuleFilePickerTest : public ::testing::Test {
protected:
    ~RuleFilePickerTest() override { setRuleFileChooserForTests({}); }
    static QFileDialog* openChooser()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
                return d;
        return nullptr;
    }
};

TEST_F(RuleFilePickerTest, TheTestChooserAnswersInPlaceOfTheDialog)
{
    setRuleFileChooserForTests([] { return std::optional<QString>(QStringLiteral("/tmp/rules/ads.list")); });
    Future<std::optional<QString>> chosen = pickRuleFile(nullptr);
    ASSERT_TRUE(chosen.isReady());
    EXPECT_EQ(chosen.result(), std::optional<QString>(QStringLiteral("/tmp/rules/ads.list")));
    EXPECT_FALSE(openChooser());

    setRuleFileChooserForTests([] { return std::optional<QString>(); });
    Future<std::optional<QString>> cancelled = pickRuleFile(nullptr);
    ASSERT_TRUE(cancelled.isReady());
    EXPECT_EQ(cancelled.result(), std::nullopt);
}

TEST_F(RuleFilePickerTest, TheDialogOffersTheRuleFileTypesAndCancelGivesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rules.yaml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("payload:\n  - DOMAIN,a.example\n");
    file.close();
    QWidget owner;

    Future<std::optional<QString>> cancelled = pickRuleFile(&owner);
    QFileDialog* dialog = openChooser();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->nameFilters(), QStringList { QStringLiteral("Routing rules (*.txt *.list *.conf *.yaml *.yml)") });
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
    QCoreApplication::processEvents();
    ASSERT_TRUE(cancelled.isReady());
    EXPECT_EQ(cancelled.result(), std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Future<std::optional<QString>> chosen = pickRuleFile(&owner);
    dialog = openChooser();
    ASSERT_TRUE(dialog);
    dialog->setDirectory(dir.path());
    dialog->selectFile(path);
    static_cast<QDialog*>(dialog)->accept(); // accept() is protected in QFileDialog
    QCoreApplication::processEvents();
    ASSERT_TRUE(chosen.isReady());
    EXPECT_EQ(chosen.result(), std::optional<QString>(path));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
