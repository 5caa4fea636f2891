#include "app/startup/screens/update_dialog.h"

#include "app/log/secure_logger.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kButtonPadX = 16;
constexpr int kButtonPadY = 12;
constexpr int kButtonMinHeight = 48;

} // namespace

UpdateDownloadButton::UpdateDownloadButton(const QString& name, bool recommended, QWidget* parent)
    : QPushButton(name, parent)
    , m_recommended(recommended)
{
    setFont(appFont(15, 600));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(name);
    applyButtonLook(this, recommended ? ButtonLook::filled : ButtonLook::outlined);
}

QStringList UpdateDownloadButton::linesFor(int width) const
{
    const int room = std::max(1, width - 2 * kButtonPadX);
    const QString name = text().simplified();
    const QFontMetrics metrics(font());
    QTextLayout layout(name, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        if (lines.size() == kMaxLines - 1) {
            // The last line takes the rest of the name, cut to fit.
            lines << metrics.elidedText(name.mid(line.textStart()), Qt::ElideRight, room);
            break;
        }
        lines << name.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int UpdateDownloadButton::heightForWidth(int width) const
{
    const auto lines = static_cast<int>(std::max<qsizetype>(1, linesFor(width).size()));
    return std::max(kButtonMinHeight, lines * QFontMetrics(font()).lineSpacing() + 2 * kButtonPadY);
}

QSize UpdateDownloadButton::sizeHint() const
{
    // Narrow on purpose: the column gives it its full width, and a long name wraps.
    const int width = std::min(QFontMetrics(font()).horizontalAdvance(text()) + 2 * kButtonPadX, 200);
    return QSize(width, heightForWidth(width));
}

QSize UpdateDownloadButton::minimumSizeHint() const
{
    return QSize(2 * kButtonPadX + 16, kButtonMinHeight);
}

void UpdateDownloadButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear(); // the lines below replace the one-line label
    painter.drawControl(QStyle::CE_PushButton, option);
    const QStringList lines = shownLines();
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    const int top = (height() - static_cast<int>(lines.size()) * lineHeight) / 2;
    const AppColors colors = AppColors::of(this);
    painter.setPen(QColor::fromRgba(m_recommended ? 0xFFFFFFFF : colors.accent));
    painter.setFont(font());
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QRect(kButtonPadX, top + i * lineHeight, width() - 2 * kButtonPadX, lineHeight), Qt::AlignCenter, lines.at(i));
}

UpdateDialog::UpdateDialog(const UpdateInfo& info, std::function<void()> onLater, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("update_dialog_surface"));
    setMaximumWidth(kMaxWidth);
    const AppLocalizations& texts = AppLocalizations::of(this);
    // Everything scrolls as one column once the placement caps the height.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_column = new QWidget;
    auto* layout = new QVBoxLayout(m_column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);

    auto* icon = new RoundedBox(m_column);
    icon->setObjectName(QStringLiteral("update_dialog_icon"));
    icon->setFixedSize(64, 64);
    icon->setRadius(32);
    icon->setFill(role::atPercent(&AppColors::accent, 10));
    icon->setBorder(role::atPercent(&AppColors::accent, 35));
    auto* iconLayout = new QVBoxLayout(icon);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(new IconView(AppIcon::download, 30, role::of(&AppColors::accent), icon), 0, Qt::AlignCenter);
    layout->addWidget(icon, 0, Qt::AlignHCenter);

    auto* title = new QLabel(texts.newVersionAvailable(), m_column);
    title->setObjectName(QStringLiteral("update_dialog_title"));
    title->setFont(appFont(20, 700));
    // The version and the notes are the service's words, shown as written.
    auto* version = new QLabel(m_column);
    version->setTextFormat(Qt::PlainText);
    version->setText(QStringLiteral("v") + info.latestVersion);
    version->setObjectName(QStringLiteral("update_dialog_version"));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(version, 0, Qt::AlignHCenter);
    if (info.force) {
        auto* badge = new QLabel(texts.updateRequired(), m_column);
        badge->setObjectName(QStringLiteral("update_dialog_required"));
        layout->addWidget(badge, 0, Qt::AlignHCenter);
    }
    if (!info.releaseNotes.isEmpty()) {
        auto* notes = new QLabel;
        notes->setTextFormat(Qt::PlainText);
        notes->setText(info.releaseNotes);
        notes->setObjectName(QStringLiteral("update_dialog_notes"));
        notes->setWordWrap(true);
        auto* scroll = new QScrollArea(m_column);
        scroll->setWidget(notes);
        scroll->setWidgetResizable(true);
        scroll->setMaximumHeight(160);
        scroll->setFrameShape(QFrame::NoFrame);
        layout->addWidget(scroll);
    }
    for (int i = 0; i < info.links.size(); ++i) {
        const UpdateDownloadLink link = info.links.at(i);
        auto* button = new UpdateDownloadButton(link.name, i == 0, m_column);
        button->setObjectName(QStringLiteral("update_download_%1").arg(i));
        button->setProperty("recommended", i == 0); // the first link is the filled button
        connect(button, &QPushButton::clicked, this, [this, url = link.url] { openDownloadLink(this, url); });
        layout->addWidget(button);
    }
    if (!info.force) {
        auto* later = new QPushButton(texts.later(), m_column);
        later->setObjectName(QStringLiteral("update_later"));
        later->setMinimumHeight(40);
        applyButtonLook(later, ButtonLook::text);
        connect(later, &QPushButton::clicked, this, [onLater] {
            if (onLater)
                onLater();
        });
        layout->addWidget(later);
    }
    m_scroll->setWidget(m_column);
}

int UpdateDialog::heightForWidth(int width) const
{
    return m_column->heightForWidth(std::min(width, kMaxWidth));
}

QSize UpdateDialog::sizeHint() const
{
    return QSize(kMaxWidth, heightForWidth(kMaxWidth));
}

QSize UpdateDialog::minimumSizeHint() const
{
    return QSize(200, 120);
}

void UpdateDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_scroll->setGeometry(rect());
}

Future<void> showUpdateDialog(const QWidget* context, std::function<void()> onSkip, const UpdateInfo& info)
{
    if (info.force && info.links.isEmpty()) {
        appLog(QStringLiteral(
            "[UpdateDialog] force_update=true but download_urls is empty, skipping dialog to avoid a dead-end unclosable modal"));
        return Future<void>::ready();
    }
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return Future<void>::ready();
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* dialog = new UpdateDialog(info, [route, onSkip] {
        if (onSkip)
            onSkip();
        if (*route)
            (*route)->close();
    });
    // The kit's dialog placement (as showAppDialog), with the height capped to a share of the
    // area so that a long dialog scrolls instead of reaching the edges.
    auto* frame = new AppDialogFrame(dialog);
    frame->setMaximumWidth(560);
    const auto placement = [centered = ModalRoute::centered(40, 24)](const QRect& area, QWidget* panel) {
        QRect r = centered(area, panel);
        const int cap = static_cast<int>(area.height() * UpdateDialog::kMaxHeightShare);
        if (r.height() > cap) {
            r.setHeight(cap);
            r.moveCenter(area.center());
        }
        return r;
    };
    *route = new ModalRoute(frame, ModalRoute::kDialogBarrier, !info.force, placement);
    const Future<QVariant> result = navigator->pushModal(*route);
    Completer<void> closed;
    result.onReady([closed]() mutable { closed.complete(); });
    return closed.future();
}

bool isDownloadLinkAccepted(const QString& url)
{
    return parseDownloadUri(url).has_value();
}

void openDownloadLink(const QWidget* context, const QString& url, const std::function<bool(const QUrl&)>& openUrl)
{
    const std::optional<QUrl> parsed = parseDownloadUri(url);
    if (!parsed) {
        if (context)
            showErrorToast(context, AppLocalizations::of().theDownloadLinkIsInvalid());
        return;
    }
    bool opened = false;
    try {
        opened = openUrl ? openUrl(*parsed) : QDesktopServices::openUrl(*parsed);
    } catch (...) {
        opened = false;
    }
    if (!opened && context)
        showErrorToast(context, AppLocalizations::of().couldNotOpenTheDownload());
}
