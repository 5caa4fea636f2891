#include "app/support/screens/cs_chat_composer.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/screens/chat_image_codec.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace {

constexpr int kFieldPadX = 16;
constexpr int kFieldPadY = 11;
constexpr int kFieldRadius = 22;
constexpr int kSendSize = 48;
constexpr int kPendingSide = 56;

} // namespace

TapSurface::Options chatTapOptions(std::function<void()> onTap, const QString& label, double radius, int minimumSize)
{
    TapSurface::Options o;
    o.onTap = std::move(onTap);
    o.semanticLabel = label;
    o.cornerRadius = radius;
    o.minimumSize = minimumSize;
    return o;
}

// --- the field -----------------------------------------------------------------------------------

ChatComposerField::ChatComposerField(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("cs_chat_composer"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTabChangesFocus(true);
    document()->setDocumentMargin(0);
    QFont f = font();
    f.setPixelSize(15);
    setFont(f);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &ChatComposerField::applyColors);
    applyColors();
}

void ChatComposerField::applyColors()
{
    const AppColors c = AppColors::of(this);
    QPalette p = palette();
    p.setColor(QPalette::Text, QColor::fromRgba(c.textPrimary));
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(c.textSecondary));
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    update();
}

int ChatComposerField::lineCount() const
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    return std::clamp(lines, 1, kMaxLines);
}

QSize ChatComposerField::sizeHint() const
{
    const int line = fontMetrics().lineSpacing();
    return QSize(200, lineCount() * line + 2);
}

void ChatComposerField::setHint(const QString& hint)
{
    if (placeholderText() != hint)
        setPlaceholderText(hint);
}

void ChatComposerField::insertAtCursor(const QString& text)
{
    QTextCursor cursor = textCursor();
    cursor.insertText(text);
    setTextCursor(cursor);
}

void ChatComposerField::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        if (onPaste)
            onPaste();
        event->accept();
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        if (onSubmit)
            onSubmit();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

bool ChatComposerField::canInsertFromMimeData(const QMimeData* source) const
{
    return QPlainTextEdit::canInsertFromMimeData(source) || source->hasImage();
}

void ChatComposerField::insertFromMimeData(const QMimeData*)
{
    // The context menu's paste and drops take the page's paste too: a picture waits, text goes in.
    if (onPaste)
        onPaste();
}

void ChatComposerField::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    emit focusChanged();
}

void ChatComposerField::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    emit focusChanged();
}

// --- the bar -------------------------------------------------------------------------------------

CsChatComposer::CsChatComposer(Actions actions, WorkerExecutor* pictureWorker, QWidget* parent)
    : QWidget(parent)
    , m_actions(std::move(actions))
    , m_pictureWorker(pictureWorker)
{
    setObjectName(QStringLiteral("cs_chat_composer_bar"));
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 12);
    column->setSpacing(8);

    m_pending = new QWidget(this);
    m_pending->setObjectName(QStringLiteral("cs_chat_pending_picture"));
    auto* pendingRow = new QHBoxLayout(m_pending);
    pendingRow->setContentsMargins(0, 0, 0, 0);
    pendingRow->setSpacing(6);
    m_pendingImage = new QLabel(m_pending);
    m_pendingImage->setFixedSize(kPendingSide, kPendingSide);
    m_pendingImage->setAccessibleName(l.csChatPendingPicture());
    pendingRow->addWidget(m_pendingImage);
    auto* remove = new TapSurface(new IconView(AppIcon::close, 18, role::of(&AppColors::textSecondary)),
        chatTapOptions(
            [this] {
                if (m_actions.dropPicture)
                    m_actions.dropPicture();
            },
            l.csChatRemovePicture(), 14, 28),
        m_pending);
    remove->setObjectName(QStringLiteral("cs_chat_pending_picture_remove"));
    remove->setToolTip(l.csChatRemovePicture());
    pendingRow->addWidget(remove, 0, Qt::AlignTop);
    pendingRow->addStretch(1);
    m_pending->hide();
    column->addWidget(m_pending);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Disabled controls are drawn at half strength by their own colours: an opacity effect on the
    // surface leaves them blank in some window systems.
    m_imageIcon = new IconView(
        AppIcon::image, 24, [this](const AppColors& c) { return m_imageEnabled ? c.textSecondary : colorAtPercent(c.textSecondary, 50); });
    m_imageButton = new TapSurface(m_imageIcon, chatTapOptions({}, l.csChatPictureTooltip(), 24, 44), this);
    m_imageButton->setObjectName(QStringLiteral("cs_chat_image_button"));
    m_imageButton->setToolTip(l.csChatPictureTooltip());
    row->addWidget(m_imageButton, 0, Qt::AlignBottom);
    row->addSpacing(2);

    // The pill around the field: the input fill, a border that takes the accent while focused.
    m_pill = new RoundedBox(this);
    m_pill->setRadius(kFieldRadius);
    m_pill->setFill(role::of(&AppColors::surfaceRaised));
    auto* pillLayout = new QVBoxLayout(m_pill);
    pillLayout->setContentsMargins(kFieldPadX, kFieldPadY, kFieldPadX, kFieldPadY);
    m_field = new ChatComposerField(m_pill);
    pillLayout->addWidget(m_field);
    const auto focusBorder
        = [this] { m_pill->setBorder(m_field->hasFocus() ? role::atPercent(&AppColors::accent, 60) : role::of(&AppColors::border)); };
    focusBorder();
    connect(m_field, &ChatComposerField::focusChanged, this, focusBorder);
    m_field->onSubmit = [this] {
        if (m_actions.send)
            m_actions.send();
    };
    m_field->onPaste = [this] {
        if (m_actions.paste)
            m_actions.paste();
    };
    connect(m_field, &QPlainTextEdit::textChanged, this, &CsChatComposer::textChanged);
    row->addWidget(m_pill, 1, Qt::AlignBottom);
    row->addSpacing(10);

    auto* circle = new RoundedBox();
    circle->setFixedSize(kSendSize, kSendSize);
    circle->setRadius(kSendSize / 2.0);
    circle->setFill([this](const AppColors& c) { return m_sendEnabled ? c.accent : colorAtPercent(c.accent, 50); });
    m_sendCircle = circle;
    auto* circleLayout = new QVBoxLayout(circle);
    circleLayout->setContentsMargins(14, 14, 14, 14);
    m_sendIcon = new IconView(
        AppIcon::send, 20, [this](const AppColors&) { return m_sendEnabled ? 0xFFFFFFFFu : 0x80FFFFFFu; }, circle);
    m_sendProgress = new ProgressRing(role::fixed(0xFFFFFFFF), 2.0, circle);
    m_sendProgress->setFixedSize(20, 20);
    m_sendProgress->hide();
    circleLayout->addWidget(m_sendIcon, 0, Qt::AlignCenter);
    circleLayout->addWidget(m_sendProgress, 0, Qt::AlignCenter);
    m_sendButton = new TapSurface(circle, chatTapOptions({}, l.csChatSendMessage(), kSendSize / 2.0, kSendSize), this);
    m_sendButton->setObjectName(QStringLiteral("cs_chat_send_button"));
    m_sendButton->setFixedSize(kSendSize, kSendSize);
    row->addWidget(m_sendButton, 0, Qt::AlignBottom);
    column->addLayout(row);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void CsChatComposer::apply(bool ended, bool sending, bool canSend, const std::optional<QByteArray>& pendingPicture)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool pictureOpen = !ended && !sending;
    if (m_imageEnabled != pictureOpen || !m_applied) {
        m_imageEnabled = pictureOpen;
        m_imageButton->setOnTap(pictureOpen ? std::function<void()>([this] {
            if (m_actions.pickImage)
                m_actions.pickImage();
        })
                                            : std::function<void()>());
        m_imageIcon->update();
    }
    m_field->setReadOnly(ended);
    m_field->setEnabled(!ended);
    m_field->setHint(ended ? l.csChatEnded() : l.csChatComposerHint());
    if (m_sendEnabled != canSend || !m_applied) {
        m_sendEnabled = canSend;
        m_sendButton->setOnTap(canSend ? std::function<void()>([this] {
            if (m_actions.send)
                m_actions.send();
        })
                                       : std::function<void()>());
        m_sendCircle->update();
        m_sendIcon->update();
    }
    m_applied = true;
    const QString sendLabel = sending ? l.csChatSending() : l.csChatSendMessage();
    m_sendButton->setToolTip(sendLabel);
    m_sendButton->setAccessibleName(sendLabel);
    m_sendIcon->setVisible(!sending);
    m_sendProgress->setVisible(sending);

    if (!pendingPicture) {
        m_pending->hide();
        m_shownPicture.clear();
        ++m_pictureDecode;
        return;
    }
    if (m_shownPicture != *pendingPicture) {
        m_shownPicture = *pendingPicture;
        showPendingPicture(*pendingPicture);
    }
    m_pending->show();
}

void CsChatComposer::showPendingPicture(const QByteArray& bytes)
{
    m_pendingImage->setPixmap(QPixmap());
    const quint64 decode = ++m_pictureDecode;
    const double ratio = devicePixelRatioF();
    const Future<std::optional<QImage>> decoded = decodeRasterPictureInWorker(bytes, chatThumbnailDecode(ratio), m_pictureWorker);
    decoded.onReady(this, [this, decoded, decode, ratio] {
        if (decode != m_pictureDecode)
            return; // another picture, or none, waits by now
        const std::optional<QImage> image = decoded.hasError() ? std::nullopt : decoded.result();
        QPixmap shown;
        if (image) {
            const QImage fitted = image->scaled(QSize(kPendingSide, kPendingSide) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            shown = QPixmap::fromImage(fitted);
            shown.setDevicePixelRatio(ratio);
        }
        m_pendingImage->setPixmap(shown);
    });
}

void CsChatComposer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const AppColors c = AppColors::of(this);
    painter.fillRect(rect(), QColor::fromRgba(c.background));
    painter.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(c.border));
}
