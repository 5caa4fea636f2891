/*
 * Drives the login, registration and password reset form with key and mouse events sent to widgets
 * found by object name, then checks what reaches the API, what the form says and whether it hands
 * over. Calls go to a recording fake that can hold or fail them by name, and credentials to a fake
 * storage. Time is virtual, so a test has to settle before it reads the effect of an event. What
 * leaves the screen, such as clipboard text, page messages and finished logins, lands in fixture
 * fields.
 */
#include "app/api/api_exception.h"
#include "app/auth/remembered_credentials.h"
#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/auth_screen.h"
#include "app/auth/screens/auth_submit_button.h"
#include "app/auth/screens/auth_text_button.h"
#include "app/runtime/app_error.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/segmented_tab_button.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"

#include "tests/support/drive.h"
#include "tests/support/fake_auth_screen_operations.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fixtures.h"

#include <QCheckBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AuthScreenTest : public VirtualTimeTest {
protected:
    AuthScreenTest()
        : remembered({ [this] { return preferences(); }, &storage })
    {
    }

    // Built on first use, so stored credentials set up earlier are there for the prefill. features
    // is read through a lambda and may change later, but qrPanel is copied here and has to be set
    // before anything touches the screen, find(), shown() and tap() included.
    AuthScreen& screen()
    {
        if (!m_screen) {
            AuthScreen::Neighbours n;
            n.api = &api;
            n.remembered = &remembered;
            n.features = [this] { return features; };
            n.setClipboard = [this](const QString& text) { clipboard = text; };
            n.showPageMessage = [this](const QString& text, Duration) { pageMessages << text; };
            n.qrPanel = qrPanel;
            m_screen = std::make_unique<AuthScreen>([this] { ++loggedIn; }, n);
            m_screen->resize(800, 900);
            m_screen->show();
            // Gives the remembered login time to reach the fields before the test types into them,
            // unless heldPrefs keeps it waiting.
            settle();
        }
        return *m_screen;
    }
    // A missing key is reported by name, yet null is still returned. Keys passed here must
    // therefore exist, even where a test expects the widget to be hidden.
    template <typename W = QWidget> W* find(const char* key)
    {
        W* w = screen().findChild<W*>(QLatin1String(key));
        EXPECT_TRUE(w) << key;
        return w;
    }
    // Asks about visibility relative to the screen, so the answer depends on the form's own hiding
    // and not on the state of the window.
    bool shown(const char* key) { return find(key)->isVisibleTo(&screen()); }
    // Clears the field and then sends one key event per character, so the form sees edits by a
    // user and not a value set by code.
    void type(const char* key, const QString& text)
    {
        AppTextField* field = find<AppTextField>(key);
        field->clear();
        QTest::keyClicks(field, text);
    }
    void tap(const char* key)
    {
        QWidget* w = find(key);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        settle();
    }
    // Goes in steps of 10 ms so that events and timers can trigger each other: the default 300
    // makes 30 rounds, plus a last pass for what the final step posted. With 0 the loop is skipped
    // and pending events run while the clock stands still.
    void settle(Duration forTime = Duration(300))
    {
        for (Duration spent { 0 }; spent < forTime; spent += Duration(10)) {
            QCoreApplication::processEvents();
            advance(Duration(10));
        }
        QCoreApplication::processEvents();
    }
    QString message() { return screen().message().value_or(QStringLiteral("<none>")); }
    // While heldPrefs is set, the remembered login waits for the test to hand out the store.
    Future<std::shared_ptr<PreferencesStore>> preferences()
    {
        if (heldPrefs)
            return heldPrefs->future();
        return Future<std::shared_ptr<PreferencesStore>>::ready(storage.prefsHandle());
    }
    // The login is saved first, while preferences() still answers at once. Were heldPrefs set
    // before, a save that asks for the store would wait for a release that comes only later in the
    // test.
    void rememberThenHoldThePrefill()
    {
        drive(clock(), remembered.save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true));
        heldPrefs = std::make_shared<Completer<std::shared_ptr<PreferencesStore>>>();
    }
    void releaseThePrefill()
    {
        heldPrefs->complete(storage.prefsHandle());
        settle();
    }
    void destroyScreen() { m_screen.reset(); }

    FakeAuthScreenOperations api;
    FakeSecureStorage storage;
    // Declared after storage, whose address it is given, so it is also destroyed before it.
    RememberedCredentials remembered;
    std::optional<AuthFormFeatures> features;
    AuthScreen::QrPanelFactory qrPanel;
    std::shared_ptr<Completer<std::shared_ptr<PreferencesStore>>> heldPrefs;
    QString clipboard;
    QStringList pageMessages;
    int loggedIn = 0;

private:
    // Declared last and so destroyed first: the screen is given pointers to api and remembered,
    // and lambdas that use this fixture.
    std::unique_ptr<AuthScreen> m_screen;
};

TEST_F(AuthScreenTest, LoginSendsTheTrimmedAddressAndThePasswordAsTypedThenHandsOver)
{
    type("auth_email_field", QStringLiteral("  demo@velmora.test  "));
    type("auth_password_field", QStringLiteral(" secret 1 "));
    tap("auth_submit_button");
    ASSERT_EQ(api.count(QStringLiteral("auth.login")), 1);
    // The two spaces on either side of the address are cut, while " secret 1 " keeps its own,
    // since spaces can be part of a password.
    EXPECT_EQ(api.calls.last().args, (QStringList { QStringLiteral("demo@velmora.test"), QStringLiteral(" secret 1 ") }));
    EXPECT_EQ(loggedIn, 1);
    // The box was not ticked: nothing is remembered.
    EXPECT_FALSE(drive(clock(), remembered.load()));
}

TEST_F(AuthScreenTest, LoginChecksTheFieldsBeforeAnythingIsSent)
{
    struct Case {
        QString email, password, expected;
    };
    // The first row lacks both values and gets the address message, so the address is checked
    // first. Three blanks count as no address, even with a password given.
    const QList<Case> cases {
        { {}, {}, QStringLiteral("Please enter your email address first.") },
        { QStringLiteral("   "), QStringLiteral("x"), QStringLiteral("Please enter your email address first.") },
        { QStringLiteral("demo@velmora.test"), {}, QStringLiteral("Please enter password") },
    };
    for (const Case& c : cases) {
        type("auth_email_field", c.email);
        type("auth_password_field", c.password);
        tap("auth_submit_button");
        EXPECT_EQ(message(), c.expected) << qPrintable(c.email);
        EXPECT_TRUE(find<ThemedLabel>("auth_message_text")->isVisibleTo(&screen()));
    }
    EXPECT_TRUE(api.calls.isEmpty());
    EXPECT_EQ(loggedIn, 0);
}

TEST_F(AuthScreenTest, EnterInTheEmailMovesToThePasswordAndEnterThereSignsInOnce)
{
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    QTest::keyClick(find<AppTextField>("auth_email_field"), Qt::Key_Return);
    settle();
    EXPECT_TRUE(api.calls.isEmpty());
    EXPECT_TRUE(find<AppTextField>("auth_password_field")->hasFocus());
    type("auth_password_field", QStringLiteral("secret1"));
    // Key_Enter is the key of the number pad, Key_Return the main one. They come back to back with
    // no settle() between, and only one login may result.
    QTest::keyClick(find<AppTextField>("auth_password_field"), Qt::Key_Enter);
    QTest::keyClick(find<AppTextField>("auth_password_field"), Qt::Key_Return);
    settle();
    ASSERT_EQ(api.count(QStringLiteral("auth.login")), 1);
    EXPECT_EQ(api.calls.last().args, (QStringList { QStringLiteral("demo@velmora.test"), QStringLiteral("secret1") }));
    EXPECT_EQ(loggedIn, 1);
}

TEST_F(AuthScreenTest, EnterInTheRegisterFormNeverSubmits)
{
    tap("auth_tab_register");
    type("auth_email_field", QStringLiteral("new@velmora.test"));
    QTest::keyClick(find<AppTextField>("auth_email_field"), Qt::Key_Return);
    settle();
    EXPECT_TRUE(api.calls.isEmpty());
    // Checked besides the calls because a submit can also be waiting without having sent anything.
    EXPECT_FALSE(screen().isSubmitPending());
}

TEST_F(AuthScreenTest, AFailedLoginShowsTheMessageWithATraceLineAndDiagnosticsToCopy)
{
    AppError failure(QStringLiteral("api"), QStringLiteral("wrong password"));
    failure.setTraceId(QStringLiteral("trace-abc"));
    api.failures[QStringLiteral("auth.login")] = std::make_exception_ptr(failure);
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    type("auth_password_field", QStringLiteral("nope"));
    tap("auth_submit_button");
    // The id is the one carried by the failure, on a line of its own after the text, so a user can
    // quote it.
    EXPECT_TRUE(message().endsWith(QStringLiteral("\nTrace ID: trace-abc"))) << qPrintable(message());
    EXPECT_EQ(loggedIn, 0);
    EXPECT_FALSE(screen().isSubmitting());
    // After a failure the form must accept another try at once, so the button may not stay locked
    // from the press before.
    EXPECT_TRUE(find<AuthSubmitButton>("auth_submit_button")->isEnabledForPress());
    ASSERT_TRUE(shown("auth_copy_diagnostics_button"));
    tap("auth_copy_diagnostics_button");
    EXPECT_TRUE(clipboard.contains(QStringLiteral("trace-abc")));
    EXPECT_EQ(pageMessages.size(), 1);
    // The form stays as typed.
    EXPECT_EQ(find<AppTextField>("auth_password_field")->text(), QStringLiteral("nope"));
}

TEST_F(AuthScreenTest, AWrongPasswordReadsInTheUsersLanguageWithoutTheErrorsClassName)
{
    EncryptedHttpFlags stated;
    stated.serverVerified = true;
    // The service's own message is Chinese. The form has to word the refusal in English, and
    // neither that message nor the exception's class name may show through.
    const EncryptedHttpException refused(QStringLiteral("邮箱或密码错误"), 4003, stated);
    api.failures[QStringLiteral("auth.login")] = std::make_exception_ptr(ApiException(refused));
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    type("auth_password_field", QStringLiteral("nope"));
    tap("auth_submit_button");
    EXPECT_TRUE(message().startsWith(QStringLiteral("Incorrect email or password\nTrace ID: "))) << qPrintable(message());
    EXPECT_FALSE(message().contains(QStringLiteral("ApiException")));
    EXPECT_FALSE(message().contains(QStringLiteral("邮箱")));
}

TEST_F(AuthScreenTest, TheRememberedLoginIsFilledInAndSavedAgainAfterLogin)
{
    // Has to happen before the first find(), which builds the screen and starts the prefill.
    drive(clock(), remembered.save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true));
    EXPECT_EQ(find<AppTextField>("auth_email_field")->text(), QStringLiteral("demo@velmora.test"));
    EXPECT_EQ(find<AppTextField>("auth_password_field")->text(), QStringLiteral("secret1"));
    EXPECT_TRUE(find<QCheckBox>("auth_remember_checkbox")->isChecked());
    tap("auth_submit_button");
    EXPECT_EQ(loggedIn, 1);
    // The prefill ticked the box, so this login saves the credentials again and they can still be
    // loaded afterwards.
    EXPECT_EQ(drive(clock(), remembered.load())->password, QStringLiteral("secret1"));
}

TEST_F(AuthScreenTest, ASaveThatCannotBeConfirmedIsShownLikeAFailedLoginWithoutHandingOver)
{
    // Only the write of the password entry fails. The login call itself goes through, so one
    // auth.login is counted, but loggedIn stays 0 because the save comes before the hand-over.
    storage.prefs().failWritesFor.insert(QStringLiteral("secure_auth_remembered_password"));
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    type("auth_password_field", QStringLiteral("secret1"));
    tap("auth_remember_area");
    EXPECT_TRUE(screen().rememberMe());
    tap("auth_submit_button");
    EXPECT_EQ(api.count(QStringLiteral("auth.login")), 1);
    EXPECT_EQ(loggedIn, 0);
    EXPECT_TRUE(message().contains(QStringLiteral("Trace ID: "))) << qPrintable(message());
}

TEST_F(AuthScreenTest, APressWhileThePrefillLoadsWaitsAndTypingMeanwhileDropsIt)
{
    rememberThenHoldThePrefill();
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    // The stored login has not arrived yet, so the press is put off: the button shows loading and
    // the submit is pending, with nothing sent.
    screen().submit();
    settle();
    EXPECT_TRUE(screen().isSubmitPending());
    EXPECT_TRUE(find<AuthSubmitButton>("auth_submit_button")->isLoading());
    QTest::keyClicks(find<AppTextField>("auth_email_field"), QStringLiteral("x")); // still editing
    // The extra character has withdrawn the waiting press. The late prefill must not revive it,
    // neither as a call nor as a complaint about the empty password.
    releaseThePrefill();
    EXPECT_FALSE(screen().isSubmitPending());
    EXPECT_TRUE(api.calls.isEmpty());
    EXPECT_FALSE(screen().message());
}

TEST_F(AuthScreenTest, ARememberedAddressOtherThanTheTypedOneChangesNothing)
{
    rememberThenHoldThePrefill();
    type("auth_email_field", QStringLiteral("me@velmora.test"));
    releaseThePrefill();
    EXPECT_EQ(find<AppTextField>("auth_email_field")->text(), QStringLiteral("me@velmora.test"));
    EXPECT_TRUE(find<AppTextField>("auth_password_field")->text().isEmpty());
    EXPECT_FALSE(screen().rememberMe());
}

TEST_F(AuthScreenTest, ModesFollowTheTabsAndTheServiceFeatures)
{
    // features is unset, so this is the form before the service has stated anything: the title
    // falls back to "velmora" and registration asks for no emailed code.
    EXPECT_EQ(screen().mode(), AuthMode::login);
    EXPECT_TRUE(find<SegmentedTabButton>("auth_tab_login")->isSelected());
    EXPECT_TRUE(shown("auth_desktop_qr_button"));
    EXPECT_FALSE(shown("auth_forgot_password_button")); // no capability map
    EXPECT_EQ(find<ThemedLabel>("auth_app_title")->text(), QStringLiteral("velmora"));
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    tap("auth_tab_register");
    EXPECT_EQ(screen().mode(), AuthMode::register_);
    EXPECT_TRUE(shown("auth_invite_code_field"));
    EXPECT_FALSE(shown("auth_register_code_field"));
    EXPECT_TRUE(shown("auth_register_password_field"));
    EXPECT_FALSE(shown("auth_desktop_qr_button"));
    EXPECT_EQ(find<AuthSubmitButton>("auth_submit_button")->label(), QStringLiteral("Register"));
    // Texts survive mode switches.
    EXPECT_EQ(find<AppTextField>("auth_email_field")->text(), QStringLiteral("demo@velmora.test"));
    tap("auth_tab_login");
    EXPECT_EQ(screen().mode(), AuthMode::login);
}

TEST_F(AuthScreenTest, RevealingThePasswordCarriesOverBetweenModes)
{
    tap("auth_tab_register");
    AuthPasswordField* registerPassword = screen().findChild<AuthPasswordField*>();
    ASSERT_TRUE(registerPassword);
    tap("auth_register_password_field_toggle");
    EXPECT_TRUE(screen().passwordVisible());
    tap("auth_tab_login");
    // The login form has a password field of its own. It opens revealed because the screen, not
    // the single field, holds the choice.
    EXPECT_FALSE(find<AppTextField>("auth_password_field")->isObscure());
    auto* toggle = find("auth_password_field_toggle");
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Hide password"));
}

TEST_F(AuthScreenTest, RegistrationSendsTheCodeAndInviteOnlyWhenGivenAndAsked)
{
    features = AuthFormFeatures {};
    features->emailVerify = true;
    features->appName = QStringLiteral("Brand");
    EXPECT_EQ(find<ThemedLabel>("auth_app_title")->text(), QStringLiteral("Brand"));
    tap("auth_tab_register");
    ASSERT_TRUE(shown("auth_register_code_field"));
    type("auth_email_field", QStringLiteral(" new@velmora.test "));
    type("auth_register_password_field", QStringLiteral("pw"));
    tap("auth_submit_button");
    // emailVerify makes the code a required field, so the first press ends in the form and nothing
    // is sent.
    EXPECT_EQ(message(), QStringLiteral("Please enter the verification code sent to your email."));
    EXPECT_TRUE(api.calls.isEmpty());
    type("auth_register_code_field", QStringLiteral(" 123456 "));
    tap("auth_submit_button");
    ASSERT_EQ(api.count(QStringLiteral("auth.register")), 1);
    EXPECT_EQ(api.calls.last().args,
        (QStringList { QStringLiteral("new@velmora.test"), QStringLiteral("pw"), QStringLiteral("123456"), QStringLiteral("<none>") }));
    EXPECT_EQ(loggedIn, 1);
}

TEST_F(AuthScreenTest, RecaptchaBlocksRegistrationOnThisPlatform)
{
    features = AuthFormFeatures {};
    features->recaptchaEnable = true;
    features->recaptchaSiteKey = QStringLiteral("site");
    tap("auth_tab_register");
    EXPECT_TRUE(shown("auth_recaptcha_message"));
    EXPECT_FALSE(shown("auth_register_password_field"));
    // The button stays in place but takes no press, so the form cannot be sent while the message
    // explains why.
    EXPECT_FALSE(find<AuthSubmitButton>("auth_submit_button")->isEnabledForPress());
    EXPECT_TRUE(
        find<ThemedLabel>("auth_recaptcha_message")->text().startsWith(QStringLiteral("Registration on this airport requires reCAPTCHA")));
}

TEST_F(AuthScreenTest, RegistrationTurnedOffHidesTheTabAndLeavesRegisterMode)
{
    tap("auth_tab_register");
    ASSERT_EQ(screen().mode(), AuthMode::register_);
    // Changed after the screen was built; the next read through the lambda sees it. Going to reset
    // first makes the refusal visible, because the mode then has to stay at reset.
    features = AuthFormFeatures {};
    features->enableRegister = false;
    screen().switchMode(AuthMode::reset);
    screen().switchMode(AuthMode::register_); // refused
    EXPECT_EQ(screen().mode(), AuthMode::reset);
}

TEST_F(AuthScreenTest, ResetWithoutCapabilitiesSendsTheAddressAloneAndEndsInLogin)
{
    screen().switchMode(AuthMode::reset);
    EXPECT_FALSE(shown("auth_reset_code_field"));
    EXPECT_FALSE(shown("auth_new_password_field"));
    EXPECT_TRUE(shown("auth_back_to_login_button"));
    EXPECT_FALSE(find<SegmentedTabButton>("auth_tab_login")->isSelected());
    type("auth_email_field", QStringLiteral("demo@velmora.test "));
    tap("auth_submit_button");
    ASSERT_EQ(api.count(QStringLiteral("auth.forget")), 1);
    // The code and the new password are passed as absent because their fields are not shown. The
    // blank after the address is trimmed.
    EXPECT_EQ(
        api.calls.last().args, (QStringList { QStringLiteral("demo@velmora.test"), QStringLiteral("<none>"), QStringLiteral("<none>") }));
    EXPECT_EQ(screen().mode(), AuthMode::login);
    // A mode switch clears the message, so the result has to be set after the switch to login in
    // order to be seen there.
    EXPECT_EQ(message(), QStringLiteral("Success"));
}

TEST_F(AuthScreenTest, SendingACodeStartsTheCountdownAndAnEmptyAddressIsRefused)
{
    // Set before the screen is built. Without "forget_password" the link tapped below would stay
    // hidden.
    api.caps = { QStringLiteral("send_verify"), QStringLiteral("forget_password") };
    EXPECT_TRUE(shown("auth_forgot_password_button"));
    tap("auth_forgot_password_button");
    ASSERT_EQ(screen().mode(), AuthMode::reset);
    tap("auth_reset_code_field_send");
    EXPECT_EQ(message(), QStringLiteral("Please enter your email address first."));
    EXPECT_EQ(screen().resendCountdown(), 0);

    type("auth_email_field", QStringLiteral("  demo@velmora.test "));
    // Holding the call stops the form between the press and the answer, the only stretch in which
    // "Sending…" can be seen.
    api.held.insert(QStringLiteral("auth.send_verify"));
    tap("auth_reset_code_field_send");
    auto* send = find<AuthTextButton>("auth_reset_code_field_send");
    EXPECT_EQ(send->label(), QStringLiteral("Sending…"));
    EXPECT_FALSE(send->isActive());
    // The trimmed address is also written back into the field, so the user sees what was sent.
    EXPECT_EQ(find<AppTextField>("auth_email_field")->text(), QStringLiteral("demo@velmora.test"));
    api.release(QStringLiteral("auth.send_verify"));
    // Handles the answer without moving the clock, so the countdown can be read at its full 60.
    settle(Duration(0));
    EXPECT_EQ(message(), QStringLiteral("Verification code sent — check your inbox."));
    EXPECT_EQ(send->label(), QStringLiteral("60s"));
    // 60 minus 59 leaves "1s" with the button still locked. One more second brings the count to 0
    // and the usual label back.
    settle(Duration(59000));
    EXPECT_EQ(send->label(), QStringLiteral("1s"));
    EXPECT_FALSE(send->isActive());
    settle(Duration(1000));
    EXPECT_EQ(send->label(), QStringLiteral("Send Code"));
    EXPECT_TRUE(send->isActive());
    EXPECT_EQ(api.calls.last().args, QStringList { QStringLiteral("demo@velmora.test") });
}

TEST_F(AuthScreenTest, AFailedSendKeepsTheButtonReadyAndSaysWhy)
{
    api.caps = { QStringLiteral("send_verify") };
    screen().switchMode(AuthMode::reset);
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    api.failures[QStringLiteral("auth.send_verify")] = std::make_exception_ptr(AppError(QStringLiteral("x"), QStringLiteral("boom")));
    tap("auth_reset_code_field_send");
    EXPECT_TRUE(message().contains(QStringLiteral("Trace ID: ")));
    // The countdown starts only after a successful send. Here it stays at 0, so the user can try
    // again without waiting.
    EXPECT_EQ(screen().resendCountdown(), 0);
    EXPECT_TRUE(find<AuthTextButton>("auth_reset_code_field_send")->isActive());
}

TEST_F(AuthScreenTest, AnyModeSwitchClearsTheMessage)
{
    // Submitting the empty form is the shortest way to a message: the address check fails and
    // nothing is sent.
    tap("auth_submit_button");
    ASSERT_TRUE(screen().message());
    tap("auth_tab_register");
    EXPECT_FALSE(screen().message());
    EXPECT_FALSE(shown("auth_message_box"));
}

TEST_F(AuthScreenTest, PastedControlCharactersAndOverlongInputDoNotBreakTheForm)
{
    // A paste with control characters and an address far beyond any real one: the screen does
    // not judge the format, sends what the field holds and shows the service's answer.
    const QString pasted = QStringLiteral("demo@velmora.test\u0007\u001b[31m") + QString(40000, QLatin1Char('a'));
    AppTextField* email = find<AppTextField>("auth_email_field");
    // Set in one go, as a paste would be, and not typed key by key.
    email->setText(pasted);
    // QStringLiteral takes its length from the size of the literal, so the NUL stays in the text
    // as a character and does not end it.
    find<AppTextField>("auth_password_field")->setText(QStringLiteral("pw\u0000\t"));
    api.failures[QStringLiteral("auth.login")] = std::make_exception_ptr(AppError(QStringLiteral("api"), QStringLiteral("invalid email")));
    tap("auth_submit_button");
    ASSERT_EQ(api.count(QStringLiteral("auth.login")), 1);
    // More than 40000 characters were put in, but the call carries no more than the field's
    // maxLength().
    EXPECT_LE(api.calls.last().args.first().size(), email->maxLength());
    EXPECT_TRUE(message().contains(QStringLiteral("Trace ID: ")));
    EXPECT_EQ(loggedIn, 0);
}

TEST_F(AuthScreenTest, TheQrPanelReplacesTheCardAndItsBackActionRestoresIt)
{
    std::function<void()> back;
    std::function<void()> done;
    // The factory keeps both callbacks, so the test can act as the panel. It must be assigned
    // before the tap, which builds the screen and copies it.
    qrPanel = [&](std::function<void()> b, std::function<void()> d, QWidget* parent) {
        back = std::move(b);
        done = std::move(d);
        auto* panel = new QWidget(parent);
        panel->setObjectName(QStringLiteral("auth_desktop_qr_panel"));
        return panel;
    };
    tap("auth_desktop_qr_button");
    EXPECT_TRUE(screen().qrPanelVisible());
    EXPECT_FALSE(shown("auth_card"));
    EXPECT_TRUE(shown("auth_desktop_qr_panel"));
    // A login finished in the panel goes through the same hand-over as one made in the form, so
    // loggedIn rises to 1.
    done();
    EXPECT_EQ(loggedIn, 1);
    back();
    settle();
    EXPECT_TRUE(shown("auth_card"));
    EXPECT_FALSE(screen().qrPanelVisible());
}

TEST_F(AuthScreenTest, AScreenGoneDuringLoginIsLeftAlone)
{
    // Holds the answer back until the screen is destroyed. The work that then resumes must notice
    // that its screen is gone and may not call the hand-over.
    api.held.insert(QStringLiteral("auth.login"));
    type("auth_email_field", QStringLiteral("demo@velmora.test"));
    type("auth_password_field", QStringLiteral("secret1"));
    tap("auth_submit_button");
    ASSERT_EQ(api.pending[QStringLiteral("auth.login")].size(), 1);
    destroyScreen();
    api.release(QStringLiteral("auth.login"));
    // settle() does not go through screen(), which would build a new one here.
    settle();
    EXPECT_EQ(loggedIn, 0);
}

} // namespace
