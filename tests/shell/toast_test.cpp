#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/motion.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/overlay_entry.h"

#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class ToastTest : public VirtualTimeTest {
protected:
    ToastTest()
    {
        host.resize(1200, 800);
        overlay = new AppOverlay(&host);
        host.show();
        LocaleController::instance().setLocale(QLocale(QLocale::English));
    }
    ~ToastTest() override
    {
        setPrefersReducedMotion(false);
        // Let the last toast go, so the next test starts with an empty slot.
        advance(10000ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    AppFeedbackToast* toast() const
    {
        OverlayEntry* entry = currentToastEntry();
        return entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
    }
    QString message() const
    {
        auto* t = toast();
        return t ? t->findChild<QLabel*>(QStringLiteral("app_feedback_message"))->text() : QString();
    }
    int shownToasts() const { return int(overlay->entries().size()); }

    FakeUserVisibleErrorEnvironment env;
    QWidget host;
    AppOverlay* overlay;
};
} // namespace

TEST_F(ToastTest, RepeatIsDroppedAndANewMessageReplaces)
{
    showSuccessToast(&host, QStringLiteral("Saved"));
    OverlayEntry* first = currentToastEntry();
    showSuccessToast(&host, QStringLiteral("Saved"));
    EXPECT_EQ(currentToastEntry(), first);
    EXPECT_EQ(shownToasts(), 1);
    showInfoToast(&host, QStringLiteral("Saved"));
    EXPECT_NE(currentToastEntry(), first);
    EXPECT_EQ(shownToasts(), 1);
    showSuccessToast(&host, QStringLiteral("Copied"));
    EXPECT_EQ(message(), QStringLiteral("Copied"));
    EXPECT_EQ(shownToasts(), 1);
}

TEST_F(ToastTest, DurationsByTypeUnderVirtualTime)
{
    struct Case {
        AppToastType type;
        Duration lasts;
    };
    const Case cases[] = { { AppToastType::success, 4000ms }, { AppToastType::info, 4000ms }, { AppToastType::warning, 6000ms },
        { AppToastType::error, 6000ms } };
    for (const auto& c : cases) {
        showAppToast(&host, QStringLiteral("m") + QString::number(int(c.type)), c.type);
        advance(c.lasts - 1ms);
        EXPECT_NE(currentToastEntry(), nullptr) << int(c.type);
        advance(1ms);
        EXPECT_TRUE(toast()->isDismissing()) << int(c.type);
        // The exit animation runs, then the slot empties.
        advance(AppFeedbackToast::kAnimation + 20ms);
        EXPECT_EQ(currentToastEntry(), nullptr) << int(c.type);
        EXPECT_EQ(shownToasts(), 0);
    }
    // The same toast again after the first was dismissed shows again.
    showSuccessToast(&host, QStringLiteral("m0"));
    EXPECT_NE(currentToastEntry(), nullptr);
}

TEST_F(ToastTest, ErrorToastGetsATraceLineAndCopyRestartsTheTimer)
{
    showErrorToast(&host, QStringLiteral("Payment failed"));
    EXPECT_TRUE(message().startsWith(QStringLiteral("Payment failed\nTrace ID: ui-snackbar-")));
    const std::optional<QString> trace = toast()->traceId();
    ASSERT_TRUE(trace);
    auto* copy = toast()->findChild<QWidget*>(QStringLiteral("app_feedback_copy_trace"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy trace ID"));
    advance(5000ms);
    QTest::mouseClick(copy, Qt::LeftButton, {}, copy->rect().center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), *trace);
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copied to clipboard"));
    advance(2999ms);
    EXPECT_FALSE(toast()->isDismissing());
    advance(1ms);
    EXPECT_TRUE(toast()->isDismissing());

    // Two error toasts with the same plain message both show: each has its own trace id.
    advance(1000ms);
    showErrorToast(&host, QStringLiteral("Oops"));
    OverlayEntry* first = currentToastEntry();
    showErrorToast(&host, QStringLiteral("Oops"));
    EXPECT_NE(currentToastEntry(), first);
    EXPECT_EQ(shownToasts(), 1);
}

TEST_F(ToastTest, ChineseLabelAndFullWidthColonOffersNoCopy)
{
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese));
    showErrorToast(&host, QStringLiteral("失败"));
    EXPECT_TRUE(message().startsWith(QStringLiteral("失败\n关联ID: ")));
    EXPECT_EQ(toast()->findChild<QWidget*>(QStringLiteral("app_feedback_copy_trace"))->toolTip(), QStringLiteral("复制关联ID"));
    showInfoToast(&host, QStringLiteral("Done\nTrace ID：abc"));
    EXPECT_EQ(toast()->findChild<QWidget*>(QStringLiteral("app_feedback_copy_trace")), nullptr);
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST_F(ToastTest, PlacementByWidthAndReducedMotion)
{
    showSuccessToast(&host, QStringLiteral("wide"));
    EXPECT_EQ(currentToastEntry()->geometry().width(), 380);
    EXPECT_EQ(currentToastEntry()->geometry().right(), 1200 - 20 - 1);
    host.resize(800, 600);
    showSuccessToast(&host, QStringLiteral("narrow"));
    EXPECT_EQ(currentToastEntry()->geometry().width(), 800 - 32);
    EXPECT_EQ(currentToastEntry()->geometry().bottom(), 600 - 88 - 1);

    setPrefersReducedMotion(true);
    showSuccessToast(&host, QStringLiteral("still"));
    EXPECT_EQ(toast()->shownFraction(), 1.0);
    QTest::mouseClick(toast()->findChild<QWidget*>(QStringLiteral("app_feedback_dismiss")), Qt::LeftButton);
    EXPECT_EQ(currentToastEntry(), nullptr);
}

TEST_F(ToastTest, ToastCornersShowWhatIsBelow)
{
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, Qt::white);
    host.setPalette(palette);
    showSuccessToast(&host, QStringLiteral("Saved"));
    advance(300ms);
    const QRect box = currentToastEntry()->geometry();
    const QImage image = host.grab(box).toImage();
    // Outside the rounded corners the page shows through, untouched.
    EXPECT_EQ(image.pixel(1, image.height() - 2) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(image.pixel(image.width() - 2, image.height() - 2) & 0xFFFFFF, 0xFFFFFFu);
}

TEST_F(ToastTest, LongMessagesAreCutToEightLines)
{
    QStringList lines;
    for (int i = 1; i <= 30; ++i)
        lines << QStringLiteral("line %1").arg(i);
    showErrorToast(&host, lines.join(QLatin1Char('\n')));
    const QString shown = message();
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 7) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("line 1\nline 2\n")));
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    // The trace line was cut from view, but the copy button still offers its identifier.
    EXPECT_FALSE(shown.contains(QStringLiteral("Trace ID")));
    ASSERT_TRUE(toast()->traceId());
    EXPECT_NE(toast()->findChild<QWidget*>(QStringLiteral("app_feedback_copy_trace")), nullptr);

    // A wrapped paragraph is cut the same way; a short one is left alone.
    const QFont font = toast()->findChild<QLabel*>(QStringLiteral("app_feedback_message"))->font();
    const QString paragraph = QString(QStringLiteral("word ")).repeated(400);
    const QString cut = AppFeedbackToast::elideToLines(paragraph, font, 200, 8);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    EXPECT_LT(cut.size(), paragraph.size());
    QLabel probe(cut);
    probe.setFont(font);
    probe.setWordWrap(true);
    QLabel oneLine(QStringLiteral("word"));
    oneLine.setFont(font);
    oneLine.setWordWrap(true);
    EXPECT_EQ(probe.heightForWidth(200), 8 * oneLine.heightForWidth(200));
    EXPECT_EQ(AppFeedbackToast::elideToLines(QStringLiteral("Saved"), font, 200, 8), QStringLiteral("Saved"));
}

TEST_F(ToastTest, NoOverlayShowsNothing)
{
    QWidget lonely;
    showSuccessToast(&lonely, QStringLiteral("nowhere"));
    EXPECT_EQ(currentToastEntry(), nullptr);
}
