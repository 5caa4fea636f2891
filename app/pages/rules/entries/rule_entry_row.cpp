#include "app/pages/rules/entries/rule_entry_row.h"

#include "app/pages/rules/entries/rule_entry_action_chip.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The host cut with an ellipsis to the width it gets.
class ElidedHost : public ThemedLabel {
public:
    ElidedHost(const QString& host, ColorRole color)
        : ThemedLabel(host, std::move(color), 13)
        , m_host(host)
    {
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        ThemedLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(m_host, Qt::ElideRight, width()));
    }

private:
    QString m_host;
};

} // namespace

RuleEntryRow::RuleEntryRow(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_card(new RoundedBox(this))
    , m_menu(nullptr)
{
    const RuleEntry& e = m_inputs.entry;
    setObjectName(keyFor(e));
    setFixedHeight(heightFor(e));
    m_card->setObjectName(QStringLiteral("rule_entry_card"));
    m_card->setRadius(10);
    m_card->setFill(role::of(&AppColors::surface));
    m_card->setBorder(role::of(&AppColors::border));

    auto* line = new QHBoxLayout(m_card);
    line->setContentsMargins(12, 8, 8, 8);
    line->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    if (!e.deliverable) {
        auto* noteLine = new QHBoxLayout;
        noteLine->addWidget(new IconView(AppIcon::info, 14, role::of(&AppColors::textMuted)), 0, Qt::AlignTop);
        auto* note = new ThemedLabel(AppLocalizations::of(this).ruleEntryUndeliverableNote(), role::of(&AppColors::textMuted), 12);
        note->setObjectName(QStringLiteral("rule_entry_note"));
        note->setWordWrap(true);
        noteLine->addWidget(note, 1);
        column->addLayout(noteLine);
    }
    auto* host = new ElidedHost(e.host, e.deliverable ? role::of(&AppColors::textPrimary) : role::of(&AppColors::textMuted));
    host->setObjectName(QStringLiteral("rule_entry_host"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    mono.setStrikeOut(!e.deliverable);
    host->setFont(mono);
    column->addWidget(host);
    line->addLayout(column, 1);

    auto* chip = new RuleEntryActionChip(e.action);
    chip->setObjectName(QStringLiteral("rule_entry_action"));
    chip->setToolTip(AppLocalizations::of(this).changeAction());
    m_menu = new QMenu(chip);
    m_menu->setObjectName(QStringLiteral("rule_entry_action_menu"));
    m_menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 16px; }"));
    for (RuleEntryAction a : { RuleEntryAction::direct, RuleEntryAction::proxy, RuleEntryAction::block }) {
        QAction* item = m_menu->addAction(RuleEntryActionChip::labelFor(a));
        item->setObjectName(QStringLiteral("rule_entry_action_") + wireText(a));
        item->setCheckable(true);
        item->setChecked(a == e.action);
        if (a == e.action)
            m_menu->setActiveAction(item);
        connect(item, &QAction::triggered, this, [this, a] {
            if (m_inputs.onChangeAction)
                m_inputs.onChangeAction(a);
        });
    }
    chip->setMenu(m_menu);
    chip->setPopupMode(QToolButton::InstantPopup);
    line->addWidget(chip, 0, Qt::AlignVCenter);

    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("rule_entry_delete"));
    remove->setToolTip(AppLocalizations::of(this).deleteAction());
    remove->setAutoRaise(true);
    remove->setFont(iconFont(18));
    const char32_t glyph = materialGlyphFor(AppIcon::close);
    remove->setText(QString::fromUcs4(&glyph, 1));
    remove->setStyleSheet(QStringLiteral("color: #%1").arg(AppColors::of(this).danger & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    connect(remove, &QToolButton::clicked, this, [this] { askToDelete(); });
    line->addWidget(remove, 0, Qt::AlignVCenter);
}

QString RuleEntryRow::keyFor(const RuleEntry& entry)
{
    return QStringLiteral("entry_") + wireText(entry.action) + QLatin1Char('_') + entry.host;
}

void RuleEntryRow::askToDelete()
{
    if (m_asking || !m_inputs.confirmDelete)
        return;
    m_asking = true;
    QPointer<RuleEntryRow> self(this);
    const Future<bool> answer = m_inputs.confirmDelete(m_inputs.entry);
    answer.onReady([self, answer] {
        if (!self)
            return;
        self->m_asking = false;
        const bool yes = !answer.hasError() && answer.result();
        self->m_offset = 0;
        self->placeCard();
        if (yes && self->m_inputs.onDelete)
            self->m_inputs.onDelete();
    });
}

void RuleEntryRow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_asking)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_pressX = int(event->position().x());
}

void RuleEntryRow::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed)
        return QWidget::mouseMoveEvent(event);
    // Only towards the start: leftwards in a left-to-right layout.
    const int pulled = layoutDirection() == Qt::LeftToRight ? m_pressX - int(event->position().x()) : int(event->position().x()) - m_pressX;
    m_offset = std::clamp(pulled, 0, width());
    placeCard();
}

void RuleEntryRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    if (m_offset > width() * 2 / 5) {
        askToDelete();
        return;
    }
    m_offset = 0;
    placeCard();
}

void RuleEntryRow::resizeEvent(QResizeEvent*)
{
    placeCard();
}

void RuleEntryRow::placeCard()
{
    const int shift = layoutDirection() == Qt::LeftToRight ? -m_offset : m_offset;
    m_card->setGeometry(shift, 0, width(), height());
    update();
}

void RuleEntryRow::paintEvent(QPaintEvent*)
{
    if (m_offset <= 0)
        return;
    // The uncovered background with the delete icon at the end.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppColors colors = AppColors::of(this);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(colors.danger));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    const QRect iconRect = layoutDirection() == Qt::LeftToRight ? QRect(width() - 44, 0, 32, height()) : QRect(12, 0, 32, height());
    paintIcon(p, iconRect, AppIcon::close, 20, colors.readableOn(colors.danger));
}
