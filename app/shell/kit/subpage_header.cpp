#include "app/shell/kit/subpage_header.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

SubpageHeader::SubpageHeader(const QString& title, std::function<void()> onBack, QWidget* trailing, int horizontalInset, QWidget* parent)
    : RoundedBox(parent)
    , m_title(title)
{
    setObjectName(QStringLiteral("subpage_header"));
    setFill(role::of(&AppColors::background));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(horizontalInset, 12, horizontalInset, 12);
    row->setSpacing(12);

    auto* backBox = new RoundedBox;
    backBox->setRadius(12);
    backBox->setFill(role::of(&AppColors::surfaceRaised));
    backBox->setBorder(role::of(&AppColors::border));
    auto* backLayout = new QVBoxLayout(backBox);
    backLayout->setContentsMargins(0, 0, 0, 0);
    backLayout->addWidget(new IconView(AppIcon::arrowBack, 20, role::of(&AppColors::textPrimary), backBox), 0, Qt::AlignCenter);
    TapSurface::Options options;
    options.onTap = std::move(onBack);
    options.cornerRadius = 12;
    options.semanticLabel = AppLocalizations::of(this).navigateBack();
    auto* back = new TapSurface(backBox, options, this);
    back->setObjectName(QStringLiteral("subpage_back_button"));
    back->setFixedSize(48, 48);
    back->setToolTip(options.semanticLabel);
    row->addWidget(back);

    m_label = new ThemedLabel(title, role::of(&AppColors::textPrimary), 20, 700, this);
    m_label->setObjectName(QStringLiteral("subpage_title"));
    m_label->setMinimumWidth(0);
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_label->installEventFilter(this);
    row->addWidget(m_label, 1);
    if (trailing)
        row->addWidget(trailing);
}

QString SubpageHeader::shownTitle() const
{
    return m_label->text();
}

bool SubpageHeader::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_label && event->type() == QEvent::Resize)
        m_label->setText(m_label->fontMetrics().elidedText(m_title, Qt::ElideRight, qMax(0, m_label->width())));
    return RoundedBox::eventFilter(watched, event);
}

void SubpageHeader::paintEvent(QPaintEvent* event)
{
    RoundedBox::paintEvent(event);
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(AppColors::of(this).border));
}
