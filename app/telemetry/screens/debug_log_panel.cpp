#include "app/telemetry/screens/debug_log_panel.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/input_look.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/telemetry/screens/debug_log_texts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The panel's texts follow the application's locale unless a test names one.
DebugLogView::Dependencies withLocale(DebugLogView::Dependencies deps)
{
    if (!deps.chineseLocale)
        deps.chineseLocale = [] { return isChineseLocale(); };
    if (!deps.texts)
        deps.texts = [chinese = deps.chineseLocale] { return debugLogViewTexts(chinese()); };
    return deps;
}

} // namespace

DebugLogPanel::DebugLogPanel(DebugLogView::Dependencies deps, QWidget* parent)
    : QWidget(parent)
    , m_deps(withLocale(std::move(deps)))
    , m_view(m_deps)
{
    setObjectName(QStringLiteral("debug_log_panel"));
    auto* layout = new QVBoxLayout(this);
    auto button = [this](const char* key, const QString& label) {
        auto* b = new QPushButton(label, this);
        b->setObjectName(QString::fromLatin1(key));
        b->setMinimumHeight(36);
        applyButtonLook(b, ButtonLook::outlined);
        return b;
    };
    auto* header = new QHBoxLayout;
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("debug_log_title"));
    header->addWidget(m_title, 1);
    m_copy = button("debug_log_copy", texts().copyAction());
    m_refreshLabel = texts().debugLogRefresh();
    m_refresh = button("debug_log_refresh", m_refreshLabel);
    // While a refresh runs the pill shows a ring in place of its label.
    m_refreshRing = new ProgressRing(role::of(&AppColors::accent), 2.0, m_refresh);
    m_refreshRing->setFixedSize(14, 14);
    auto* ringLayout = new QHBoxLayout(m_refresh);
    ringLayout->setContentsMargins(0, 0, 0, 0);
    ringLayout->addWidget(m_refreshRing, 0, Qt::AlignCenter);
    header->addWidget(m_copy);
    header->addWidget(m_refresh);
    layout->addLayout(header);

    auto* fileRow = new QHBoxLayout;
    m_file = new QLabel(this);
    m_file->setObjectName(QStringLiteral("debug_log_file"));
    m_file->setWordWrap(true);
    m_file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileRow->addWidget(m_file, 1);
    m_clear = button("debug_log_clear", texts().debugLogClear());
    fileRow->addWidget(m_clear);
    layout->addLayout(fileRow);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("debug_log_text"));
    m_text->setReadOnly(true);
    // A monospaced face at 12 px (the Linux stand-in for Consolas).
    QFont mono(QStringLiteral("Noto Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    m_text->setFont(mono);
    applyTextBoxLook(m_text);
    m_text->setMinimumHeight(180);
    m_text->setMaximumHeight(360);
    layout->addWidget(m_text, 1);
    m_stop = button("debug_log_stop", texts().debugLogStop());
    applyButtonLook(m_stop, ButtonLook::danger);
    layout->addWidget(m_stop, 0, Qt::AlignLeft);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        if (m_shownText.trimmed().isEmpty())
            return;
        QGuiApplication::clipboard()->setText(m_shownText);
        showSuccessToast(this, AppLocalizations::of(this).copiedToClipboard());
    });
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (!m_view.busy())
            refreshNow();
    });
    connect(m_clear, &QPushButton::clicked, this, &DebugLogPanel::clearLog);
    connect(m_stop, &QPushButton::clicked, this, &DebugLogPanel::stop);

    SecureLogger& log = logger();
    m_active = log.isActive();
    showText(log.viewText().isEmpty() ? m_view.statusText() : log.viewText());
    connect(&log, &SecureLogger::enabledChanged, this, &DebugLogPanel::onEnabledChanged);
    connect(&log, &SecureLogger::viewTextChanged, this, &DebugLogPanel::onViewTextChanged);
    if (m_active)
        startTailRefresh();
}

DebugLogPanel::~DebugLogPanel()
{
    m_refreshTimer.cancel();
}

SecureLogger& DebugLogPanel::logger() const
{
    return m_deps.logger ? *m_deps.logger : SecureLogger::instance();
}

bool DebugLogPanel::chinese() const
{
    return m_deps.chineseLocale && m_deps.chineseLocale();
}

const AppLocalizations& DebugLogPanel::texts() const
{
    return lookupAppLocalizations(chinese() ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
}

void DebugLogPanel::showText(const QString& text)
{
    m_shownText = text;
    m_text->setPlainText(text);
    updateControls();
}

void DebugLogPanel::updateControls()
{
    SecureLogger& log = logger();
    const bool local = log.sessionType() == DebugLogSessionType::localDiagnostic;
    const AppLocalizations& t = texts();
    m_title->setText(local ? t.debugLogTitleLocal() : t.debugLogTitleEncrypted());
    m_copy->setEnabled(!m_shownText.trimmed().isEmpty());
    m_refresh->setVisible(m_active);
    m_refresh->setEnabled(!m_view.busy());
    m_refresh->setText(m_view.busy() ? QString() : m_refreshLabel);
    m_refreshRing->setVisible(m_view.busy());
    const std::optional<QString> path = DebugLogView::sessionLogPath(log);
    m_file->setText(path ? t.debugLogCurrentFile() + *path : t.debugLogNoLocalFile());
    m_clear->setEnabled(path.has_value());
    m_stop->setVisible(m_active);
}

void DebugLogPanel::onEnabledChanged(bool enabled)
{
    m_active = enabled;
    showText(m_view.statusText());
    if (enabled)
        startTailRefresh();
    else
        m_refreshTimer.cancel();
}

void DebugLogPanel::onViewTextChanged(const QString& text)
{
    if (!text.isEmpty() && text != m_shownText)
        showText(text);
}

void DebugLogPanel::startTailRefresh()
{
    m_refreshTimer.cancel();
    if (!m_active || !logger().isActive())
        return;
    refreshNow();
    m_refreshTimer = Clock::instance().periodic(kRefreshEvery, this, [this] {
        if (!m_view.busy())
            refreshNow();
    });
}

void DebugLogPanel::refreshNow()
{
    spawn(runRefresh(), QStringLiteral("debug log refresh"));
}

QCoro::Task<void> DebugLogPanel::runRefresh()
{
    QPointer<DebugLogPanel> self(this);
    std::optional<QString> shown;
    std::exception_ptr failure;
    try {
        // Started first, so the refresh button shows it running.
        QCoro::Task<std::optional<QString>> refresh = m_view.refresh();
        updateControls();
        shown = co_await std::move(refresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        showErrorToast(this, DebugLogView::describeVerifyError(failure, debugVerifyErrorTexts(chinese())));
    else if (shown && *shown != m_shownText)
        showText(*shown);
    updateControls();
}

void DebugLogPanel::stop()
{
    m_refreshTimer.cancel();
    logger().clear();
    m_active = false;
    showText(m_view.statusText());
}

void DebugLogPanel::clearLog()
{
    // The session goes on and writes its next lines to the emptied file.
    const std::optional<QString> path = DebugLogView::sessionLogPath(logger());
    if (!path) {
        showText(m_view.statusText());
        return;
    }
    // A file that is gone or cannot be written says so instead of claiming it was cleared.
    const std::optional<QString> failure = DebugLogView::truncateDebugLogFile(*path);
    showText(QStringLiteral("Log file: ") + *path + QStringLiteral("\n\n")
        + (failure ? AppLocalizations::of(this).logClearFailed(*failure) : QStringLiteral("(cleared)")));
}
