#include "app/auth/screens/auth_submit_button.h"
#include "app/auth/screens/change_password_dialog.h"
#include "app/runtime/app_error.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/modal_route.h"

#include "tests/support/fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ChangePasswordDialogTest : public VirtualTimeTest {
protected:
    ChangePasswordDialogTest()
        : dialog([this](QString current, QString next) { return submitted(std::move(current), std::move(next)); })
    {
        dialog.resize(420, 600);
        dialog.show();
    }
    QCoro::Task<void> submitted(QString current, QString next)
    {
        calls << current + QLatin1Char('|') + next;
        if (hold)
            co_await gate.future();
        if (failure)
            std::rethrow_exception(failure);
    }
    void fill(const QString& current, const QString& next, const QString& confirm)
    {
        field("change_password_current_field")->setText(current);
        field("change_password_new_field")->setText(next);
        field("change_password_confirm_field")->setText(confirm);
    }
    AppTextField* field(const char* key) { return dialog.findChild<AppTextField*>(QLatin1String(key)); }
    QString error(const char* key)
    {
        auto* label = dialog.findChild<ThemedLabel*>(QLatin1String(key));
        return label && label->isVisibleTo(&dialog) ? label->text() : QString();
    }
    void press()
    {
        auto* button = dialog.findChild<AuthSubmitButton*>(QStringLiteral("change_password_submit"));
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    QStringList calls;
    std::exception_ptr failure;
    bool hold = false;
    Completer<void> gate;
    ChangePasswordDialog dialog;
};

TEST_F(ChangePasswordDialogTest, ChecksEachFieldBeforeAnythingIsSent)
{
    struct Case {
        QString current, next, confirm;
        QString currentError, newError, confirmError;
    };
    const QList<Case> cases {
        { {}, {}, {}, QStringLiteral("Please enter password"), QStringLiteral("Please enter password"),
            QStringLiteral("Please enter password") },
        { QStringLiteral("old"), QStringLiteral("12345"), QStringLiteral("12345"), {},
            QStringLiteral("Password must be at least 6 characters"), {} },
        { QStringLiteral("old"), QStringLiteral("123456"), QStringLiteral("123456 "), {}, {}, QStringLiteral("Passwords do not match") },
    };
    for (const Case& c : cases) {
        fill(c.current, c.next, c.confirm);
        press();
        EXPECT_EQ(error("change_password_current_field_error"), c.currentError);
        EXPECT_EQ(error("change_password_new_field_error"), c.newError);
        EXPECT_EQ(error("change_password_confirm_field_error"), c.confirmError);
    }
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(ChangePasswordDialogTest, ASuccessfulChangeClosesWithTrue)
{
    QSignalSpy finished(&dialog, &ChangePasswordDialog::finished);
    hold = true;
    fill(QStringLiteral(" old pw"), QStringLiteral("new pw 1"), QStringLiteral("new pw 1"));
    press();
    EXPECT_EQ(calls, QStringList { QStringLiteral(" old pw|new pw 1") }); // nothing trimmed
    EXPECT_TRUE(dialog.isSubmitting());
    press(); // a second press while it runs does nothing
    EXPECT_EQ(calls.size(), 1);
    gate.complete();
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toBool(), true);
}

TEST_F(ChangePasswordDialogTest, AFailureStaysOpenWithItsTextAndOneTraceLine)
{
    QSignalSpy finished(&dialog, &ChangePasswordDialog::finished);
    failure = std::make_exception_ptr(AppError(QStringLiteral("api"), QStringLiteral("Exception: old password is wrong")));
    fill(QStringLiteral("old"), QStringLiteral("123456"), QStringLiteral("123456"));
    press();
    ASSERT_TRUE(dialog.errorText());
    EXPECT_TRUE(dialog.errorText()->startsWith(QStringLiteral("old password is wrong\nTrace ID: "))) << qPrintable(*dialog.errorText());
    EXPECT_FALSE(dialog.isSubmitting());
    EXPECT_EQ(finished.size(), 0);
    EXPECT_EQ(field("change_password_new_field")->text(), QStringLiteral("123456"));

    // A text that already carries a trace line gets no second one.
    failure = std::make_exception_ptr(AppError(QStringLiteral("api"), QStringLiteral("refused\nTrace ID: abc-123")));
    press();
    EXPECT_EQ(*dialog.errorText(), QStringLiteral("refused\nTrace ID: abc-123"));
}

} // namespace

namespace {

int visibleLabelsReading(const QWidget& root, const QString& text)
{
    int count = 0;
    for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root) && label->text() == text)
            ++count;
    return count;
}

TEST(ChangePasswordDialogLook, TitledForTheChangeAndEachFieldNamedOnce)
{
    ChangePasswordDialog dialog([](QString, QString) -> QCoro::Task<void> { co_return; });
    dialog.resize(420, 600);
    dialog.show();
    EXPECT_EQ(visibleLabelsReading(dialog, QStringLiteral("Change Password")), 1);
    EXPECT_EQ(visibleLabelsReading(dialog, QStringLiteral("Reset Password")), 0);
    for (const char* label : { "Password", "New Password", "Confirm Password" })
        EXPECT_EQ(visibleLabelsReading(dialog, QLatin1String(label)), 1) << label;
}

// In its route, the dialog grows with the field messages: the buttons stay inside it.
TEST(ChangePasswordDialogLook, TheButtonsStayInsideTheDialogOnceMessagesShow)
{
    QWidget window;
    window.resize(1000, 720);
    auto* dialog = new ChangePasswordDialog([](QString, QString) -> QCoro::Task<void> { co_return; });
    auto* route = new ModalRoute(dialog, ModalRoute::kDialogBarrier, true, ModalRoute::centered(40, 24), &window);
    route->setGeometry(window.rect());
    window.show();
    QCoreApplication::processEvents();
    auto* submit = dialog->findChild<AuthSubmitButton*>(QStringLiteral("change_password_submit"));
    QTest::mouseClick(submit, Qt::LeftButton, {}, submit->rect().center());
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->findChild<ThemedLabel*>(QStringLiteral("change_password_confirm_field_error"))->isVisibleTo(dialog));
    const QRect shown(submit->mapTo(dialog, QPoint(0, 0)), submit->size());
    EXPECT_TRUE(dialog->rect().contains(shown))
        << "submit at " << shown.y() << "+" << shown.height() << " in a dialog " << dialog->height() << " high";
}

} // namespace

// Tab from a password goes to the next password, never to the field's show-password eye:
// what is typed after Tab lands in the confirmation instead of nowhere.
TEST_F(ChangePasswordDialogTest, TabMovesFromPasswordToPasswordAndTheTypedTextLands)
{
    QApplication::setActiveWindow(&dialog);
    field("change_password_current_field")->setFocus();
    ASSERT_TRUE(field("change_password_current_field")->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("old-pass"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("new-pass"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("new-pass"));
    EXPECT_EQ(field("change_password_current_field")->text(), QStringLiteral("old-pass"));
    EXPECT_EQ(field("change_password_new_field")->text(), QStringLiteral("new-pass"));
    EXPECT_EQ(field("change_password_confirm_field")->text(), QStringLiteral("new-pass"));
    // A click on an eye leaves the keys with its field.
    QWidget* eye = dialog.findChild<QWidget*>(QStringLiteral("change_password_new_field_toggle"));
    ASSERT_NE(eye, nullptr);
    field("change_password_new_field")->setFocus();
    QTest::mouseClick(eye, Qt::LeftButton, {}, eye->rect().center());
    EXPECT_TRUE(field("change_password_new_field")->hasFocus());
    EXPECT_FALSE(field("change_password_new_field")->isObscure());
}
