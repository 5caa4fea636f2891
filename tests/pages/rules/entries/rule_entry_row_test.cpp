// The rule entry row by key: the note of an undelivered rule, the action menu, and deletes by
// button and by swipe that go on only after a confirmation.

#include "app/pages/rules/entries/rule_entry_row.h"
#include "app/pages/rules/entries/rule_merge_dialogs.h"
#include "app/shell/l10n/locale_controller.h"

#include <QLabel>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Builds single RuleEntryRow widgets whose callbacks record into the fixture and checks what
// reaches it. make() wires a row so that a chosen action, a confirmation request and a finished
// delete land in chosen, asked and deleted. The confirm flag is read at the moment the row asks,
// so a test can cancel one gesture and accept the next on the same row. The last test needs no row
// and checks only the text that ruleMergeSuccessText builds from a summary.
class EntryRow : public ::testing::Test {
protected:
    // The row's texts as a Chinese window shows them.
    EntryRow() { LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China)); }
    // The locale controller is a process-wide instance, so without this reset the Chinese texts
    // would carry over into later tests.
    ~EntryRow() override { LocaleController::instance().setLocale(QLocale(QLocale::English)); }

    RuleEntryRow* make(RuleEntry entry)
    {
        RuleEntryRow::Inputs in;
        in.entry = std::move(entry);
        in.onChangeAction = [this](RuleEntryAction a) { chosen.append(a); };
        in.onDelete = [this] { ++deleted; };
        in.confirmDelete = [this](const RuleEntry& e) {
            asked.append(e.host);
            return Future<bool>::ready(confirm);
        };
        auto* row = new RuleEntryRow(in, &host);
        // The width is fixed so that swipe distances mean the same in each test; the height stays
        // as the row set it, because a test compares heights.
        row->resize(500, row->height());
        host.resize(500, 200);
        host.show();
        return row;
    }
    // Drags to the left from 20 px inside the right edge at mid height: on the 500 px row, by =
    // 300 presses at x = 480 and releases at x = 180.
    void swipe(RuleEntryRow* row, int by)
    {
        const QPoint start(row->width() - 20, row->height() / 2);
        QTest::mousePress(row, Qt::LeftButton, {}, start);
        // A move during a drag has no button of its own but reports the left one as held, hence
        // NoButton followed by LeftButton.
        QMouseEvent move(QEvent::MouseMove, QPointF(start.x() - by, start.y()), row->mapToGlobal(QPointF(start.x() - by, start.y())),
            Qt::NoButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(row, &move);
        QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(start.x() - by, start.y()));
    }

    QWidget host;
    QList<RuleEntryAction> chosen;
    QStringList asked;
    int deleted = 0;
    bool confirm = false;
};

TEST_F(EntryRow, TheKeyNamesActionAndHostAndAnUndeliveredRuleIsMarked)
{
    RuleEntryRow* plain = make(RuleEntry(QStringLiteral("domain:a.t"), RuleEntryAction::proxy));
    EXPECT_EQ(plain->objectName(), QStringLiteral("entry_proxy_domain:a.t"));
    EXPECT_FALSE(plain->findChild<QLabel*>(QStringLiteral("rule_entry_note")));
    EXPECT_FALSE(plain->findChild<QLabel*>(QStringLiteral("rule_entry_host"))->font().strikeOut());

    // The false marks the rule as undelivered, which adds the note, strikes out the host and makes
    // the row taller; the plain entry omits the argument and gets none of these.
    RuleEntryRow* regexp = make(RuleEntry(QStringLiteral("regexp:^ads"), RuleEntryAction::block, false));
    EXPECT_EQ(regexp->objectName(), QStringLiteral("entry_block_regexp:^ads"));
    EXPECT_EQ(regexp->findChild<QLabel*>(QStringLiteral("rule_entry_note"))->text(),
        QStringLiteral("此条目已保存,但服务端不会下发,因此对流量无效。\n目前正则规则(regexp:)属于这一类。"));
    EXPECT_TRUE(regexp->findChild<QLabel*>(QStringLiteral("rule_entry_host"))->font().strikeOut());
    EXPECT_GT(regexp->height(), plain->height());
}

TEST_F(EntryRow, TheMenuOffersTheThreeActionsAndReportsTheChoice)
{
    RuleEntryRow* row = make(RuleEntry(QStringLiteral("domain:a.t"), RuleEntryAction::direct, false));
    QStringList labels;
    for (QAction* a : row->actionMenu()->actions())
        labels.append(a->text());
    EXPECT_EQ(labels, (QStringList { QStringLiteral("直连"), QStringLiteral("代理"), QStringLiteral("拒绝") }));
    EXPECT_EQ(row->findChild<QWidget*>(QStringLiteral("rule_entry_action"))->toolTip(), QStringLiteral("修改动作"));
    row->findChild<QAction*>(QStringLiteral("rule_entry_action_block"))->trigger();
    row->findChild<QAction*>(QStringLiteral("rule_entry_action_direct"))->trigger();
    EXPECT_EQ(chosen, (QList<RuleEntryAction> { RuleEntryAction::block, RuleEntryAction::direct })) << "the current one is reported too";
}

TEST_F(EntryRow, DeletesGoOnOnlyAfterAConfirmation)
{
    RuleEntryRow* row = make(RuleEntry(QStringLiteral("domain:a.t"), RuleEntryAction::direct));
    auto* button = row->findChild<QWidget*>(QStringLiteral("rule_entry_delete"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("删除"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(asked, QStringList { QStringLiteral("domain:a.t") });
    EXPECT_EQ(deleted, 0);

    // confirm is still false here, so both swipes must end at offset 0; only the longer one adds
    // to asked.
    swipe(row, 100); // short of the threshold: back, nothing asked
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(row->swipeOffset(), 0);

    swipe(row, 300); // cancelled: the row comes back
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(row->swipeOffset(), 0);

    confirm = true;
    swipe(row, 300);
    EXPECT_EQ(deleted, 1);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(deleted, 2);
}

TEST_F(EntryRow, AFinishedMergeSaysWhatItMergedAndOnlyTheCountsThatAreThere)
{
    // The numbers are merged, skipped as unsupported, and local only. The text names local only
    // before skipped, so { 5, 1, 2 } reads 5 merged, 2 local, 1 skipped. A zero drops its clause,
    // except for the merged count.
    const std::pair<RuleMergeSummary, const char*> rows[] = {
        { { 2502, 0, 1, {} }, "已在本机合并 2502 条规则，其中 1 条仅本机生效、不会同步到云端" },
        { { 3, 2, 0, {} }, "已在本机合并 3 条规则，跳过 2 条本机不支持的规则" },
        { { 5, 1, 2, {} }, "已在本机合并 5 条规则，其中 2 条仅本机生效、不会同步到云端，跳过 1 条本机不支持的规则" },
        { { 0, 0, 0, {} }, "已在本机合并 0 条规则" },
    };
    for (const auto& [summary, expected] : rows)
        EXPECT_EQ(ruleMergeSuccessText(nullptr, summary), QString::fromUtf8(expected));
}

} // namespace
