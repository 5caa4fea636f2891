/*
 * Shows why start-up stopped and offers up to three ways on: retry, go on without the device
 * identity, or reset the sign-in. The current inputs decide the texts and buttons; setInputs swaps
 * them and refresh puts them on the widgets. The waiver and the reset first go through confirm,
 * which lays one dialog over the screen and hands back a future for the answer. Whatever closes
 * that dialog early, such as new inputs, a blocked gate or the screen's end, answers no. Wishes
 * are checked again after the answer, since the inputs may have changed while the dialog was open.
 */
#include "app/startup/screens/startup_issue_screen.h"

#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/startup/startup_action_gate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Start-up issues can show before the language setting applies, so the system's language
// decides; every Chinese locale reads the Simplified texts.
const AppLocalizations& startupIssueScreenTexts()
{
    // A default-made QLocale is Qt's default locale, which is the system's as long as
    // QLocale::setDefault has not been called.
    QLocale system;
    if (system.language() == QLocale::Chinese)
        system = QLocale(QLocale::Chinese, QLocale::China);
    // A zh_TW system has become zh_CN by now; a language without texts falls back to English.
    return lookupAppLocalizations(isSupportedLocale(system) ? system : QLocale(QLocale::English));
}

// The common shape of the screen's buttons. The key becomes the object name, and the caller picks
// the look.
QPushButton* actionButton(const QString& key, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(key);
    button->setFixedHeight(48);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFont(appFont(15, 600));
    return button;
}

QString cssColor(QRgb rgb)
{
    // Keeps the alpha channel: 0xFF112233 becomes "#ff112233", a form Qt style sheets read as
    // alpha first. fromRgba is needed because QColor's plain QRgb constructor drops the alpha.
    return QColor::fromRgba(rgb).name(QColor::HexArgb);
}

// The confirmation over a dimmed screen: title, body, cancel and the caller's confirm.
class IssueConfirmationDialog : public QWidget {
public:
    // The buttons only pass their answer on; the dialog does not close itself, so the given
    // function has to see to that. The text colours are read once from the parent and stay as they
    // are while the dialog lives.
    IssueConfirmationDialog(const QString& title, const QString& body, const QString& cancel, const QString& confirmLabel,
        const QString& confirmKey, std::function<void(bool)> answer, QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("startup_issue_dialog"));
        setAttribute(Qt::WA_StyledBackground);
        auto* card = new RoundedBox(this);
        card->setObjectName(QStringLiteral("startup_issue_dialog_card"));
        card->setMaximumWidth(420);
        card->setFill(role::of(&AppColors::surfaceRaised));
        card->setRadius(16);
        const AppColors colors = AppColors::of(parent);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* titleLabel = new QLabel(title, card);
        titleLabel->setFont(appFont(18, 700));
        titleLabel->setWordWrap(true);
        auto* bodyLabel = new QLabel(body, card);
        bodyLabel->setFont(appFont(15));
        bodyLabel->setWordWrap(true);
        for (QLabel* label : { titleLabel, bodyLabel })
            label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.textPrimary)));
        layout->addWidget(titleLabel);
        layout->addWidget(bodyLabel);
        auto* buttons = new QHBoxLayout();
        auto* cancelButton = new QPushButton(cancel, card);
        cancelButton->setObjectName(QStringLiteral("startup_issue_dialog_cancel"));
        auto* confirmButton = new QPushButton(confirmLabel, card);
        confirmButton->setObjectName(confirmKey);
        for (QPushButton* button : { cancelButton, confirmButton }) {
            button->setMinimumHeight(40);
            button->setFont(appFont(15, 600));
        }
        applyButtonLook(cancelButton, ButtonLook::text);
        applyButtonLook(confirmButton, ButtonLook::filled);
        buttons->addStretch(1);
        buttons->addWidget(cancelButton);
        buttons->addWidget(confirmButton);
        layout->addLayout(buttons);
        // Equal stretches above and below keep the card in the middle at each height.
        auto* outer = new QVBoxLayout(this);
        outer->addStretch(1);
        outer->addWidget(card, 0, Qt::AlignHCenter);
        outer->addStretch(1);
        connect(cancelButton, &QPushButton::clicked, this, [answer] { answer(false); });
        connect(confirmButton, &QPushButton::clicked, this, [answer] { answer(true); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Black at 140 of 255, about 55 percent, so the screen stays visible underneath. The
        // widget covers the whole screen, which also keeps mouse clicks from the buttons below.
        painter.fillRect(rect(), QColor(0, 0, 0, 140));
    }
};

} // namespace

// Builds the widgets once; later changes go through setInputs and refresh, which only alter texts,
// visibility and enabled states. The gate is watched before the first refresh.
StartupIssueScreen::StartupIssueScreen(StartupIssueInputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
{
    setObjectName(QStringLiteral("startup_issue_screen"));
    auto* scroll = new QScrollArea(this);
    // The content grows with the viewport, so the stretches can centre the column; when the window
    // is too short for it, the area scrolls.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Without this the scroll area and its content would paint their own background over the
    // colour from paintEvent.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget(scroll);
    auto* centring = new QHBoxLayout(content);
    auto* column = new QWidget(content);
    column->setMaximumWidth(460);
    centring->addStretch(1);
    centring->addWidget(column, 1);
    centring->addStretch(1);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->addStretch(1);

    auto* icon = new RoundedBox(column);
    icon->setObjectName(QStringLiteral("startup_issue_icon"));
    icon->setFixedSize(56, 56);
    icon->setRadius(16);
    icon->setFill(role::atPercent(&AppColors::warning, 10));
    icon->setBorder(role::atPercent(&AppColors::warning, 35));
    auto* iconLayout = new QVBoxLayout(icon);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(new IconView(AppIcon::warning, 28, role::of(&AppColors::warning), icon), 0, Qt::AlignCenter);
    m_title = new QLabel(column);
    m_title->setObjectName(QStringLiteral("startup_issue_title"));
    m_title->setFont(appFont(24, 700));
    m_title->setWordWrap(true);
    m_body = new QLabel(column);
    m_body->setObjectName(QStringLiteral("startup_issue_body"));
    m_body->setFont(appFont(15));
    m_body->setWordWrap(true);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(m_title);
    layout->addWidget(m_body);

    m_retry = actionButton(QStringLiteral("startup_issue_retry"), column);
    applyButtonLook(m_retry, ButtonLook::filled);
    m_retryBusy = new ProgressRing(role::fixed(0xFFFFFFFF), 2.0, m_retry);
    m_retryBusy->setFixedSize(20, 20);
    // The ring lies inside the button and takes the place of its label, which refresh empties
    // while busy.
    auto* busyLayout = new QHBoxLayout(m_retry);
    busyLayout->addWidget(m_retryBusy, 0, Qt::AlignCenter);
    m_waiver = actionButton(QStringLiteral("startup_issue_waiver"), column);
    applyButtonLook(m_waiver, ButtonLook::outlined);
    m_reset = actionButton(QStringLiteral("startup_issue_reset"), column);
    applyButtonLook(m_reset, ButtonLook::text);
    m_message = new QLabel(column);
    m_message->setWordWrap(true);
    m_message->hide();
    // The casts give the braced list a single element type, which the loop needs to deduce it.
    for (QWidget* w : { static_cast<QWidget*>(m_retry), static_cast<QWidget*>(m_waiver), static_cast<QWidget*>(m_reset),
             static_cast<QWidget*>(m_message) })
        layout->addWidget(w);
    layout->addStretch(1);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    connect(m_retry, &QPushButton::clicked, this, [this] {
        // The handler may be unset, and calling an empty std::function would throw.
        if (m_inputs.onRetry && !m_inputs.busy)
            m_inputs.onRetry();
    });
    connect(m_waiver, &QPushButton::clicked, this, &StartupIssueScreen::pressWaiver);
    connect(m_reset, &QPushButton::clicked, this, &StartupIssueScreen::pressReset);
    watchGate(m_inputs.actionGate);
    refresh();
}

// Whoever waits for an open confirmation gets a no instead of waiting for ever. The completer is
// copied and the member cleared before completing, so code run by the completion finds no pending
// answer.
StartupIssueScreen::~StartupIssueScreen()
{
    if (m_answer) {
        Completer<bool> answer = *m_answer;
        m_answer.reset();
        answer.complete(false);
    }
}

// The common condition for the waiver and the reset: no work in progress and no block from the
// gate. The gate is optional.
bool StartupIssueScreen::actionsBlocked() const
{
    return m_inputs.busy || (m_gate && m_gate->blocked());
}

// The first matching case wins: the wait for the device identity hides a check that is still
// running, and that in turn hides the kind of failure.
QString StartupIssueScreen::titleText() const
{
    if (waitingForDeviceIdentity())
        return startupIssueScreenTexts().waitingForTheDeviceIdentity();
    if (m_inputs.stillRunning)
        return startupIssueScreenTexts().environmentChecksAreStillRunning();
    if (!m_inputs.networkFailure)
        return startupIssueScreenTexts().environmentChecksFailed();
    return startupIssueScreenTexts().couldntReachTheServer();
}

// Follows the order of titleText, but splits the failures that are not the network's by whether a
// full restart is needed. For a network failure needsFullRestart has no effect.
QString StartupIssueScreen::bodyText() const
{
    if (waitingForDeviceIdentity())
        return startupIssueScreenTexts().theSystemHasntReturnedThis();
    if (m_inputs.stillRunning)
        return startupIssueScreenTexts().connectionStaysDisabledToAvoid();
    if (!m_inputs.networkFailure && !m_inputs.needsFullRestart)
        return startupIssueScreenTexts().theAppStoppedBeforeAuthentication();
    if (!m_inputs.networkFailure)
        return startupIssueScreenTexts().theAppStoppedBeforeAuthentication2();
    return startupIssueScreenTexts().theAppNeedsTheServers();
}

QString StartupIssueScreen::retryLabel() const
{
    // With nothing running, a network failure or the wait for the device identity reads "retry"
    // and other failures read "check again". A check still running reads "check again" in each
    // case.
    if (m_inputs.stillRunning || (!m_inputs.networkFailure && !waitingForDeviceIdentity()))
        return startupIssueScreenTexts().checkAgain();
    return startupIssueScreenTexts().retry();
}

// Can be called at any time, as it derives everything from the inputs and keeps no state. Only
// busy greys the buttons out; a blocked gate leaves them looking enabled, and the press handlers
// turn the click away.
void StartupIssueScreen::refresh()
{
    const AppColors colors = AppColors::of(this);
    m_title->setText(titleText());
    m_body->setText(bodyText());
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.textPrimary)));
    m_body->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.textSecondary)));
    m_retry->setVisible(static_cast<bool>(m_inputs.onRetry));
    m_retry->setEnabled(!m_inputs.busy);
    m_retry->setText(m_inputs.busy ? QString() : retryLabel());
    m_retryBusy->setVisible(m_inputs.busy);
    m_waiver->setVisible(waiverOffered());
    m_waiver->setEnabled(!m_inputs.busy);
    m_waiver->setText(startupIssueScreenTexts().continueWithoutTheDeviceIdentity());
    m_reset->setVisible(resetOffered());
    m_reset->setEnabled(!m_inputs.busy);
    m_reset->setText(startupIssueScreenTexts().resetSignInOnThis());
}

// Called with each new set of inputs, so the same gate returns at once; connecting again would run
// the handler twice per change. The old gate is disconnected before the member moves on.
void StartupIssueScreen::watchGate(StartupActionGate* gate)
{
    if (m_gate == gate)
        return;
    if (m_gate)
        disconnect(m_gate, nullptr, this, nullptr);
    m_gate = gate;
    if (m_gate) {
        connect(m_gate, &StartupActionGate::changed, this, [this] {
            if (m_gate && m_gate->blocked())
                dismissConfirmation();
        });
    }
}

void StartupIssueScreen::setInputs(StartupIssueInputs inputs)
{
    // Read before the inputs are replaced, as the step from idle to busy is what closes an open
    // confirmation.
    const bool wasBusy = m_inputs.busy;
    m_inputs = std::move(inputs);
    watchGate(m_inputs.actionGate);
    // A confirmation must not outlive its reason: it closes when its action is no longer offered,
    // when work begins or when the gate is blocked. Otherwise it stays open across the update.
    if (m_confirmKind) {
        const bool gone
            = (*m_confirmKind == Confirmation::waiver && !waiverOffered()) || (*m_confirmKind == Confirmation::reset && !resetOffered());
        if (gone || (m_inputs.busy && !wasBusy) || (m_gate && m_gate->blocked()))
            dismissConfirmation();
    }
    refresh();
}

// Asks one question at a time. While actions are blocked the answer is an immediate no without a
// dialog; an earlier question still open is answered no before the new one appears.
Future<bool> StartupIssueScreen::confirm(Confirmation kind)
{
    if (actionsBlocked())
        return Future<bool>::ready(false);
    dismissConfirmation();
    QString title;
    QString body;
    QString confirmLabel;
    QString key;
    if (kind == Confirmation::reset) {
        title = startupIssueScreenTexts().resetSignInOnThis2();
        body = startupIssueScreenTexts().thisClearsTheSignIn();
        if (m_inputs.logoutRevocationPending)
            body += QStringLiteral("\n\n") + startupIssueScreenTexts().anEarlierSignOutFrom();
        confirmLabel = startupIssueScreenTexts().reset();
        key = QStringLiteral("startup_issue_reset_confirm");
    } else {
        title = startupIssueScreenTexts().continueWithoutTheDeviceIdentity2();
        body = startupIssueScreenTexts().continuingWithoutTheDeviceIdentity();
        confirmLabel = startupIssueScreenTexts().continueAction();
        key = QStringLiteral("startup_issue_waiver_confirm");
    }
    // The member and the dialog's function hold copies of one completer, so either a button or
    // dismissConfirmation can answer. It is stored only after the earlier question was dismissed,
    // or that call would answer this one.
    Completer<bool> answer;
    m_answer = answer;
    m_confirmKind = kind;
    QPointer<StartupIssueScreen> guard(this);
    const int generation = ++m_confirmGeneration;
    auto* dialog = new IssueConfirmationDialog(
        title, body, startupIssueScreenTexts().cancelAction(), confirmLabel, key,
        [guard, answer, generation](bool yes) mutable {
            // A dialog already closed (and waiting for deletion) answers nothing.
            if (!guard || !guard->m_answer || guard->m_confirmGeneration != generation)
                return;
            // Yes counts only while the screen is shown and its actions are open.
            const bool confirmed = yes && guard->isVisible() && !guard->actionsBlocked();
            // Cleared before the dismissal, which would otherwise complete the same answer with
            // no.
            guard->m_answer.reset();
            guard->dismissConfirmation();
            answer.complete(confirmed);
        },
        this);
    // No layout manages the dialog, so it is sized by hand here and again in resizeEvent.
    dialog->setGeometry(rect());
    dialog->show();
    dialog->raise();
    m_dialog = dialog;
    return answer.future();
}

// The one way to close a confirmation, harmless when none is open. The members are cleared and the
// dialog kept in a local before the answer is completed, because code run by the completion may
// ask a new question whose dialog must not be hidden here.
void StartupIssueScreen::dismissConfirmation()
{
    ++m_confirmGeneration;
    QPointer<QWidget> dialog = m_dialog;
    m_dialog = nullptr;
    m_confirmKind.reset();
    if (m_answer) {
        Completer<bool> answer = *m_answer;
        m_answer.reset();
        answer.complete(false);
    }
    if (dialog) {
        dialog->hide();
        dialog->deleteLater(); // after the current event, as the button that closed it may still run
    }
}

void StartupIssueScreen::pressWaiver()
{
    if (m_inputs.busy || (m_gate && m_gate->blocked()))
        return;
    const Future<bool> answer = confirm(Confirmation::waiver);
    answer.onReady(this, [this, answer] {
        // The offer is checked again, as the answer may arrive after the inputs have changed or
        // the screen was hidden.
        if (!answer.result() || !isVisible() || !waiverOffered())
            return;
        spawn(m_inputs.onWaiver(), QStringLiteral("device identity waiver"));
    });
}

void StartupIssueScreen::pressReset()
{
    if (actionsBlocked())
        return;
    const Future<bool> answer = confirm(Confirmation::reset);
    answer.onReady(this, [this, answer] {
        if (!answer.result() || !isVisible() || !resetOffered())
            return;
        // Looked up before the reset starts: the screen may be gone when it ends.
        const QPointer<QWidget> messenger = m_inputs.messenger ? m_inputs.messenger : QPointer<QWidget>(this);
        // Empty when there is a messenger, which makes showResetMessage create a snack bar there;
        // otherwise the screen's own label takes the text.
        const QPointer<QLabel> ownLabel = m_inputs.messenger ? nullptr : m_message;
        const Future<LocalIdentityResetOutcome> result = m_inputs.onReset();
        result.onReady(messenger, [result, messenger, ownLabel] {
            // An error thrown by the reset is shown like an outcome of failed.
            showResetMessage(result.hasError() ? LocalIdentityResetOutcome::failed : result.result(), messenger, ownLabel);
        });
    });
}

// Static, with guarded pointers for its targets, so it can run after the screen is gone. A
// finished reset and one that was not needed show nothing.
void StartupIssueScreen::showResetMessage(LocalIdentityResetOutcome outcome, QPointer<QWidget> messenger, QPointer<QLabel> ownLabel)
{
    if (!messenger)
        return;
    QString key;
    QString text;
    switch (outcome) {
    case LocalIdentityResetOutcome::partlyReset:
        key = QStringLiteral("startup_issue_reset_partial");
        text = startupIssueScreenTexts().theSignInOnThis();
        break;
    case LocalIdentityResetOutcome::logoutPending:
        key = QStringLiteral("startup_issue_reset_logout_pending");
        text = startupIssueScreenTexts().aSignOutFromThis();
        break;
    case LocalIdentityResetOutcome::failed:
        key = QStringLiteral("startup_issue_reset_failed");
        text = startupIssueScreenTexts().couldntResetTheSignIn();
        break;
    case LocalIdentityResetOutcome::reset:
    case LocalIdentityResetOutcome::notNeeded:
        return;
    }
    QLabel* label = ownLabel;
    if (!label) {
        // A snack bar along the messenger's bottom edge, above what it shows.
        label = new QLabel(messenger);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setFont(appFont(14));
        const AppColors colors = AppColors::of(messenger);
        label->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 12px;")
                                 .arg(cssColor(colors.textPrimary), cssColor(colors.background)));
        // Leaves 16 pixels at each side, within limits: a messenger 400 wide gives 368, one 1000
        // wide gives 560, and one 100 wide gives 120 rather than 68.
        const int width = std::min(messenger->width() - 32, 560);
        label->setFixedWidth(std::max(width, 120));
        label->adjustSize();
        label->move((messenger->width() - label->width()) / 2, messenger->height() - label->height() - 24);
    }
    // The name tells which outcome is on display; the timer below compares it.
    label->setObjectName(key);
    label->setText(text);
    label->show();
    label->raise();
    QPointer<QLabel> shown(label);
    const bool snackBar = !ownLabel;
    Clock::instance().singleShot(std::chrono::seconds(4), label, [shown, key, snackBar] {
        // The screen's own label is used again for later messages, so a timer whose key no longer
        // matches leaves the newer text alone. Only a snack bar is deleted afterwards, since the
        // own label belongs to the screen.
        if (!shown || shown->objectName() != key)
            return;
        shown->hide();
        if (snackBar)
            shown->deleteLater();
    });
}

void StartupIssueScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The colour is looked up at each paint, so a repaint picks up a changed theme.
    painter.fillRect(rect(), QColor::fromRgba(AppColors::of(this).background));
}

void StartupIssueScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_dialog)
        m_dialog->setGeometry(rect());
}
