#include "app/support/screens/cs_chat_page.h"

#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/fade_slide_in.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/ui_visibility_source.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/screens/chat_image_codec.h"
#include "app/support/screens/chat_picture_source.h"
#include "app/support/screens/cs_chat_bubble_delegate.h"
#include "app/support/screens/cs_chat_composer.h"
#include "app/support/screens/cs_chat_full_image.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// A full-width line of 12 px text with 6 px above and below.
ThemedLabel* banner(const QString& key, ColorRole color, QWidget* parent)
{
    auto* label = new ThemedLabel(QString(), std::move(color), 12, 400, parent);
    label->setObjectName(key);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setContentsMargins(16, 6, 16, 6);
    label->hide();
    return label;
}

// The header's bar: the page background with a 1-pixel border below.
class HeaderBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const AppColors c = AppColors::of(this);
        painter.fillRect(rect(), QColor::fromRgba(c.background));
        painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(c.border));
    }
};

// The message list: margins of 16 at the sides, 12 above and 4 below, rows of the delegate.
class MessageList : public QListView {
public:
    explicit MessageList(QWidget* parent)
        : QListView(parent)
    {
        setObjectName(QStringLiteral("cs_chat_messages"));
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setUniformItemSizes(false);
        setResizeMode(QListView::Adjust);
        setMouseTracking(true);
        setViewportMargins(16, 12, 16, 4);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    }
};

CsChatSession::Services withImageHooks(CsChatSession::Services services)
{
    // Both run off the main thread; only byte arrays cross.
    if (!services.downscale)
        services.downscale = [](QByteArray bytes) { return runInWorker([bytes] { return downscaleChatImage(bytes); }); };
    if (!services.stripMetadata)
        services.stripMetadata = [](QByteArray bytes) { return runInWorker([bytes] { return stripChatImageMetadata(bytes); }); };
    return services;
}

} // namespace

CsChatPage::CsChatPage(Options options, QWidget* parent)
    : CsChatPage(std::move(options), Neighbours(), parent)
{
}

CsChatPage::CsChatPage(Options options, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_pictureWorker(neighbours.pictureWorker)
{
    setObjectName(QStringLiteral("cs_chat_page"));
    if (neighbours.pictures) {
        m_pictures = neighbours.pictures;
    } else {
        m_ownPictures = ChatPictureSource::system();
        m_pictures = m_ownPictures.get();
    }
    m_session
        = new CsChatSession(m_options.nodeName, withImageHooks(neighbours.services.value_or(CsChatSession::Services::production())), this);
    build();

    CsChatSession::Presentation p;
    p.openErrorText = [this](std::exception_ptr error) {
        return withTraceId(error, QStringLiteral("support-chat-open"), AppLocalizations::of(this).csChatUnavailable(), traceIdLabel());
    };
    p.showSendError = [this](std::exception_ptr error) { showSendError(error); };
    p.showPictureTooLarge = [this] { showWarningToast(this, AppLocalizations::of(this).csChatPictureTooLarge()); };
    p.scrollToBottom = [this] { scrollToBottom(); };
    p.clearComposer = [this] { m_composer->clear(); };
    m_session->setPresentation(std::move(p));
    connect(m_session, &CsChatSession::changed, this, &CsChatPage::refresh);
    connect(m_session, &CsChatSession::imagesChanged, this, [this] {
        m_list->doItemsLayout();
        m_list->viewport()->update();
        refresh();
    });
    connect(&m_session->messages(), &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex&, int first, int last) { m_delegate->rowsEntered(first, last); });
    connect(&m_session->messages(), &QAbstractItemModel::modelReset, this, [this] {
        m_delegate->forgetPictures();
        if (m_session->messages().rowCount() > 0)
            m_delegate->rowsEntered(0, m_session->messages().rowCount() - 1);
    });
    if (UiVisibilitySource* visibility = UiVisibilitySource::instance()) {
        connect(visibility, &UiVisibilitySource::hiddenChanged, this,
            [this](bool hidden) { onAppLifecycle(hidden ? CsChatSession::AppLifecycle::hidden : CsChatSession::AppLifecycle::resumed); });
    }
    refresh();
    spawn(boot(), QStringLiteral("chat boot"));
}

CsChatPage::~CsChatPage()
{
    *m_alive = false;
    m_spinnerTick.cancel();
    stopPolling();
}

// --- layout -----------------------------------------------------------------------------------

QWidget* CsChatPage::buildHeader()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* bar = new HeaderBar(this);
    bar->setObjectName(QStringLiteral("cs_chat_header"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* tile = new RoundedBox();
    tile->setFixedSize(40, 40);
    tile->setRadius(12);
    tile->setFill(role::of(&AppColors::surfaceRaised));
    tile->setBorder(role::of(&AppColors::border));
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(10, 10, 10, 10);
    tileLayout->addWidget(new IconView(AppIcon::arrowBack, 20, role::of(&AppColors::textPrimary)), 0, Qt::AlignCenter);
    auto* back = new TapSurface(tile,
        chatTapOptions(
            [this] {
                if (Navigator* navigator = Navigator::of(this))
                    navigator->pop();
            },
            l.csChatBack(), 12, 40),
        bar);
    back->setObjectName(QStringLiteral("cs_chat_back"));
    row->addWidget(back);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto* title = new ThemedLabel(l.csChatTitle(), role::of(&AppColors::textPrimary), 18, 600, bar);
    title->setObjectName(QStringLiteral("cs_chat_title"));
    titles->addWidget(title);
    m_subtitle = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 12, 400, bar);
    m_subtitle->setObjectName(QStringLiteral("cs_chat_subtitle"));
    titles->addWidget(m_subtitle);
    row->addLayout(titles, 1);
    return bar;
}

QWidget* CsChatPage::buildGreeting()
{
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(new IconView(AppIcon::chatBubble, 48, role::of(&AppColors::textSecondary)), 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(AppLocalizations::of(this).csChatGreeting(), role::of(&AppColors::textSecondary), 15, 400);
    label->setObjectName(QStringLiteral("cs_chat_greeting_text"));
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch(1);
    auto* fade = new FadeSlideIn(content, Duration(0), animationDuration(this, kGreetingDuration));
    fade->setObjectName(QStringLiteral("cs_chat_greeting"));
    return fade;
}

void CsChatPage::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (!m_options.embedded)
        column->addWidget(buildHeader());

    m_openError = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 14, 400, this);
    m_openError->setObjectName(QStringLiteral("cs_chat_open_error"));
    m_openError->setAlignment(Qt::AlignCenter);
    m_openError->setWordWrap(true);
    m_openError->setContentsMargins(24, 24, 24, 24);
    m_openError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_openError->hide();
    column->addWidget(m_openError, 1);

    m_body = new QWidget(this);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_statusBanner = banner(QStringLiteral("cs_chat_status_banner"), role::of(&AppColors::textSecondary), m_body);
    body->addWidget(m_statusBanner);
    m_unstableBanner = banner(QStringLiteral("cs_chat_unstable_banner"), role::of(&AppColors::warning), m_body);
    body->addWidget(m_unstableBanner);

    m_area = new QStackedWidget(m_body);
    m_list = new MessageList(m_area);
    m_list->setModel(&m_session->messages());
    m_delegate = new CsChatBubbleDelegate(m_session, m_list, m_pictureWorker);
    m_list->setItemDelegate(m_delegate);
    connect(
        m_delegate, &CsChatBubbleDelegate::retryRequested, this, [this](int row) { spawn(retrySend(row), QStringLiteral("chat resend")); });
    connect(m_delegate, &CsChatBubbleDelegate::pictureOpened, this, &CsChatPage::openFullImage);
    m_area->addWidget(m_list);
    m_loading = new QWidget(m_area);
    m_loading->setObjectName(QStringLiteral("cs_chat_loading"));
    auto* loadingLayout = new QVBoxLayout(m_loading);
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 2.0, m_loading);
    ring->setFixedSize(22, 22);
    loadingLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_area->addWidget(m_loading);
    m_greetingHolder = new QWidget(m_area);
    auto* greetingLayout = new QVBoxLayout(m_greetingHolder);
    greetingLayout->setContentsMargins(0, 0, 0, 0);
    m_area->addWidget(m_greetingHolder);
    body->addWidget(m_area, 1);

    CsChatComposer::Actions actions;
    actions.pickImage = [this] { spawn(pickImage(), QStringLiteral("chat picture pick")); };
    actions.send = [this] { spawn(sendText(), QStringLiteral("chat send")); };
    actions.paste = [this] { pasteFromClipboard(); };
    actions.dropPicture = [this] { m_session->dropPendingPicture(); };
    m_composer = new CsChatComposer(std::move(actions), m_pictureWorker, m_body);
    connect(m_composer, &CsChatComposer::textChanged, this, &CsChatPage::refresh);
    body->addWidget(m_composer);
    column->addWidget(m_body, 1);

    m_scroll = new ClockAnimation(kScrollDuration, this);
    m_scroll->setCurve(motion::easeOut());
    connect(m_scroll, &ClockAnimation::valueChanged, this, [this](double t) {
        QScrollBar* bar = m_list->verticalScrollBar();
        bar->setValue(m_scrollFrom + int(std::lround((bar->maximum() - m_scrollFrom) * t)));
    });
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, [this] {
        m_list->viewport()->update();
        update();
    });
}

QString CsChatPage::shownState() const
{
    if (m_session->openError())
        return QStringLiteral("unavailable");
    if (!m_session->messages().isEmpty())
        return QStringLiteral("conversation");
    return m_session->booting() ? QStringLiteral("starting") : QStringLiteral("empty");
}

void CsChatPage::refresh()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool ended = m_session->isEnded();
    const std::optional<QString> status = statusText();
    if (m_subtitle) {
        m_subtitle->setText(ended ? l.csChatEnded() : status.value_or(QString()));
        m_subtitle->setVisible(ended || status);
    }
    const QString state = shownState();
    if (state == QLatin1String("unavailable")) {
        m_openError->setText(*m_session->openError());
        m_openError->show();
        m_body->hide();
        return;
    }
    m_openError->hide();
    m_body->show();
    if (m_options.embedded) {
        m_statusBanner->setText(ended ? l.csChatEnded() : status.value_or(QString()));
        m_statusBanner->setVisible(ended || status);
    }
    m_unstableBanner->setText(l.csChatUnstable());
    m_unstableBanner->setVisible(m_session->unstable());
    if (state == QLatin1String("conversation")) {
        m_area->setCurrentWidget(m_list);
    } else if (state == QLatin1String("starting")) {
        m_area->setCurrentWidget(m_loading);
    } else {
        if (m_greetingHolder->layout()->count() == 0)
            m_greetingHolder->layout()->addWidget(buildGreeting());
        m_area->setCurrentWidget(m_greetingHolder);
    }
    m_composer->apply(ended, m_session->sending(), canSend(), m_session->pendingPicture());
    // Placeholders of pictures being fetched keep their ring turning.
    bool fetching = false;
    for (int row = 0; row < m_session->messages().rowCount() && !fetching; ++row)
        fetching = m_session->imageLoading(m_session->messages().at(row).seq);
    if (fetching && !m_spinnerTick.isActive())
        m_spinnerTick = Clock::instance().periodic(std::chrono::milliseconds(50), this, [this] { m_list->viewport()->update(); });
    else if (!fetching)
        m_spinnerTick.cancel();
}

// --- flows ------------------------------------------------------------------------------------

QCoro::Task<void> CsChatPage::boot()
{
    return m_session->boot();
}

QCoro::Task<void> CsChatPage::poll()
{
    return m_session->poll();
}

QCoro::Task<void> CsChatPage::sendText()
{
    return m_session->sendComposer(m_composer->text());
}

QCoro::Task<void> CsChatPage::sendImageBytes(QByteArray bytes)
{
    return m_session->sendImageBytes(std::move(bytes));
}

void CsChatPage::pasteFromClipboard()
{
    if (m_session->isEnded())
        return;
    try {
        const std::optional<QByteArray> picture = m_pictures->readClipboardImage();
        // A pasted picture waits in the composer: it leaves only when the user sends it.
        if (picture && !picture->isEmpty() && m_session->attachPicture(*picture))
            return;
    } catch (...) {
    }
    const QString text = m_pictures->readClipboardText();
    if (!text.isEmpty())
        m_composer->field()->insertAtCursor(text);
}

QCoro::Task<void> CsChatPage::pickImage()
{
    if (!m_session->sessionUuid() || m_session->sending() || m_session->isEnded())
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    try {
        const Future<std::optional<QByteArray>> picked = m_pictures->pickImage(this);
        const std::optional<QByteArray> bytes = co_await picked;
        if (!*alive || !bytes)
            co_return;
        auto sending = m_session->sendImageBytes(*bytes);
        co_await std::move(sending);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        appLog(QStringLiteral("[CsChat] pick image failed: ") + redactedErrorText(error));
        if (*alive)
            showSendError(error);
    }
}

QCoro::Task<void> CsChatPage::retrySend(int row)
{
    return m_session->retrySend(row);
}

void CsChatPage::loadThumbnail(qint64 seq)
{
    m_session->loadThumbnail(seq);
}

void CsChatPage::startPolling()
{
    m_session->startPolling();
}

void CsChatPage::stopPolling()
{
    m_session->stopPolling();
}

void CsChatPage::onAppLifecycle(CsChatSession::AppLifecycle state)
{
    m_session->onAppLifecycle(state);
}

bool CsChatPage::isEnded() const
{
    return m_session->isEnded();
}

std::optional<QString> CsChatPage::statusText() const
{
    const AppLocalizations& l = AppLocalizations::of(this);
    switch (m_session->statusLine()) {
    case CsChatStatusLine::waiting:
        return l.csChatStatusWaiting();
    case CsChatStatusLine::agent:
        return l.csChatStatusAgent();
    case CsChatStatusLine::ai:
        return l.csChatStatusAi();
    case CsChatStatusLine::none:
        break;
    }
    return std::nullopt;
}

bool CsChatPage::canSend() const
{
    return m_session->canSend(m_composer->text());
}

void CsChatPage::scrollToBottom()
{
    // After the next frame, once the list has laid out what just arrived.
    const QPointer<CsChatPage> self(this);
    Clock::instance().singleShot(Duration(0), this, [self] {
        if (!self || self->m_area->currentWidget() != self->m_list)
            return;
        self->m_list->doItemsLayout();
        self->m_scrollFrom = self->m_list->verticalScrollBar()->value();
        // Back to the start at once, then on to the end over the scroll's duration.
        self->m_scroll->setDuration(Duration(0));
        self->m_scroll->reverse();
        self->m_scroll->setDuration(animationDuration(self, kScrollDuration));
        self->m_scroll->forward();
    });
}

void CsChatPage::showSendError(std::exception_ptr error)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    QString message = l.csChatSendFailed();
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const AppError& e) {
        if (e.code() == QLatin1String("cs_retry_empty"))
            message = l.csChatNothingToResend();
    } catch (...) {
    }
    showErrorToast(this, withTraceId(error, QStringLiteral("support-chat-send"), message, traceIdLabel()));
}

void CsChatPage::openFullImage(const QByteArray& bytes)
{
    CsChatFullImage::open(this, bytes, m_pictureWorker);
}
