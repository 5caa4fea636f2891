#include "app/shell/kit/expandable_status_panel.h"

#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/input_look.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

ExpandableStatusPanel::ExpandableStatusPanel(Setup setup, QWidget* parent)
    : RoundedBox(parent)
    , m_setup(std::move(setup))
    , m_items(m_setup.initialItems)
{
    setObjectName(QStringLiteral("phase_c_status_surface"));
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border));
    setRadius(18);
    m_column = new QVBoxLayout(this);
    const int inset = m_setup.dense ? 12 : 16;
    m_column->setContentsMargins(inset, inset, inset, inset);
    m_column->setSpacing(0);

    auto* headerRow = new QWidget;
    auto* row = new QHBoxLayout(headerRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new IconView(m_setup.icon, 20, role::of(&AppColors::textSecondary), headerRow));
    row->addSpacing(12);
    row->addWidget(new ThemedLabel(m_setup.title, role::of(&AppColors::textPrimary), 14, 500, headerRow), 1);
    auto* badge = new RoundedBox(headerRow);
    badge->setFill(role::of(&AppColors::surfaceRaised));
    badge->setBorder(role::of(&AppColors::border));
    badge->setRadius(10);
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(8, 2, 8, 2);
    m_count = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 11, 600, badge);
    m_count->setObjectName(QStringLiteral("phase_c_count_badge"));
    badgeLayout->addWidget(m_count);
    row->addWidget(badge);
    row->addSpacing(6);
    m_chevron = new IconView(AppIcon::expandMore, 20, role::of(&AppColors::textMuted), headerRow);
    row->addWidget(m_chevron);

    TapSurface::Options options;
    options.onTap = [this] { toggle(); };
    options.cornerRadius = 6;
    auto* header = new TapSurface(headerRow, options, this);
    header->setObjectName(QStringLiteral("phase_c_expand_header"));
    header->setMinimumHeight(48);
    m_header = header;
    m_column->addWidget(header);
    rebuildBody();
}

QString ExpandableStatusPanel::countText() const
{
    if (!m_items)
        return AppLocalizations::of(this).loadingShort();
    if (m_items->isEmpty())
        return AppLocalizations::of(this).noneValue();
    return QString::number(m_items->size());
}

void ExpandableStatusPanel::setItems(const QList<QVariant>& items)
{
    m_items = items;
    rebuildBody();
}

void ExpandableStatusPanel::toggle()
{
    m_expanded = !m_expanded;
    rebuildBody();
}

void ExpandableStatusPanel::rebuildBody()
{
    m_count->setText(countText());
    m_chevron->setCodePoint(m_expanded ? AppIcon::expandLess : AppIcon::expandMore);
    m_header->setAccessibleName(m_setup.title + QStringLiteral(", ") + countText());
    m_header->setAccessibleDescription(m_expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
    delete m_body;
    m_body = nullptr;
    if (!m_expanded)
        return;
    m_body = new QWidget(this);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 8, 0, 0);
    body->setSpacing(0);
    if (!m_items || m_items->isEmpty()) {
        const QString text = !m_items ? AppLocalizations::of(this).loadingEllipsis() : m_setup.emptyText;
        auto* note = new ThemedLabel(text, role::of(&AppColors::textMuted), 12, 400, m_body);
        note->setObjectName(QStringLiteral("phase_c_note"));
        note->setAlignment(Qt::AlignCenter);
        note->setContentsMargins(0, 12, 0, 12);
        body->addWidget(note);
    } else {
        auto* rows = new QWidget(m_body);
        rows->setObjectName(QStringLiteral("phase_c_rows_column"));
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(0);
        int place = 0;
        // Every row is followed by a gap of 6, the last one too.
        for (const QVariant& item : std::as_const(*m_items)) {
            QPointer<ExpandableStatusPanel> guard(this);
            if (QWidget* row = m_setup.rowBuilder(rows, place++, item, [guard, item] {
                    if (guard)
                        guard->showDetails(item);
                }))
                rowsLayout->addWidget(row);
            rowsLayout->addSpacing(6);
        }
        body->addWidget(rows);
    }
    m_column->addWidget(m_body);
}

void ExpandableStatusPanel::showDetails(const QVariant& item)
{
    const Json detail = m_setup.detailMapper ? m_setup.detailMapper(item) : Json::object();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("phase_c_row_detail_dialog"));
    auto* column = new QVBoxLayout(content);
    column->addWidget(new ThemedLabel(AppLocalizations::of(this).detailsAction(), role::of(&AppColors::textPrimary), 20, 700, content));
    auto* text = new QPlainTextEdit(QString::fromStdString(detail.dump(2)), content);
    text->setObjectName(QStringLiteral("phase_c_row_detail_text"));
    text->setReadOnly(true);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    text->setFont(mono);
    applyTextBoxLook(text);
    column->addWidget(text);
    auto* close = new QPushButton(AppLocalizations::of(this).closeAction(), content);
    close->setObjectName(QStringLiteral("phase_c_row_detail_close"));
    applyButtonLook(close, ButtonLook::text);
    column->addWidget(close, 0, Qt::AlignRight);
    ShownDialog shown = showAppDialog(this, content, true);
    QPointer<ModalRoute> route = shown.route;
    connect(close, &QPushButton::clicked, content, [route] {
        if (route)
            route->close();
    });
}
