#include "app/pages/settings/tunnel_mode_selector.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/color_math.h"

#include <QBoxLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QTextLayout>

namespace {

struct ModeOption {
    TunnelMode mode;
    QString title;
    QString subtitle;
    char32_t icon;
};

QList<ModeOption> modeOptions(const QWidget* context)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    return {
        { TunnelMode::systemProxy, l.systemProxy(), l.systemProxyModeHint(), 0xE30A },
        { TunnelMode::proxyOnly, l.proxyOnly(), l.proxyOnlyModeHint(), 0xE328 },
        { TunnelMode::tun, QStringLiteral("TUN"), l.settingsTunHint(), 0xE62F },
    };
}

// The lines the text takes when wrapped as a label wraps it. Counted, not measured: a line
// set in a fallback font (Chinese, Arabic) is taller than the label font's line spacing, so
// two such lines measure as more than two.
int wrappedLines(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

// Two lines at most, cut with an ellipsis.
void elideToTwoLines(ThemedLabel* label, int width)
{
    const QString full = label->property("fullText").toString();
    if (width <= 0 || wrappedLines(full, label->font(), width) <= 2) {
        label->setText(full);
        return;
    }
    QString text = full;
    while (!text.isEmpty() && wrappedLines(text + QChar(0x2026), label->font(), width) > 2)
        text.chop(1);
    label->setText(text + QChar(0x2026));
}

} // namespace

TunnelModeSelector::TunnelModeSelector(TunnelMode chosen, std::function<void(TunnelMode)> onChoose, QWidget* parent)
    : QWidget(parent)
    , m_chosen(chosen)
    , m_onChoose(std::move(onChoose))
{
    setObjectName(QStringLiteral("settings_tunnel_mode_selector"));
    m_layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_wide = width() >= kWideFrom;
    rebuild();
}

QString TunnelModeSelector::modeName(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::proxyOnly:
        return QStringLiteral("proxyOnly");
    case TunnelMode::tun:
        return QStringLiteral("tun");
    case TunnelMode::systemProxy:
        break;
    }
    return QStringLiteral("systemProxy");
}

TapSurface* TunnelModeSelector::card(TunnelMode mode) const
{
    return findChild<TapSurface*>(QStringLiteral("settings_tunnel_mode_") + modeName(mode));
}

void TunnelModeSelector::setChosen(TunnelMode mode)
{
    if (mode == m_chosen)
        return;
    const TunnelMode previous = m_chosen;
    m_chosen = mode;
    rebuild(previous);
}

void TunnelModeSelector::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = event->size().width() >= kWideFrom;
    if (wide != m_wide) {
        m_wide = wide;
        rebuild();
    }
}

bool TunnelModeSelector::eventFilter(QObject* watched, QEvent* event)
{
    // A subtitle is cut again whenever its own width changes (the cards are laid out after the
    // selector is resized, and a first layout comes only when it is shown).
    if (event->type() == QEvent::Resize && watched->property("fullText").isValid()) {
        auto* subtitle = static_cast<ThemedLabel*>(watched);
        if (subtitle->width() > 0)
            elideToTwoLines(subtitle, subtitle->width());
    }
    return QWidget::eventFilter(watched, event);
}

void TunnelModeSelector::rebuild(std::optional<TunnelMode> previous)
{
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Later (a tap on it may be running); out of sight and without its key at once.
            w->hide();
            w->setObjectName(QString());
            w->deleteLater();
        }
        delete item;
    }
    m_layout->setDirection(m_wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    const AppLocalizations& l = AppLocalizations::of(this);
    const QPointer<TunnelModeSelector> self(this);
    for (const ModeOption& option : modeOptions(this)) {
        const bool chosen = option.mode == m_chosen;
        auto* box = new RoundedBox;
        box->setRadius(12);
        // 0 = the plain look, 1 = the chosen look.
        auto* look = new ClockAnimation(animationDuration(this, kChoiceTransition), box);
        look->setCurve(motion::easeOut());
        box->setFill([look](const AppColors& c) { return lerpColor(c.surface, colorWithOpacity(c.accent, 0.10), look->value()); });
        auto* icon = new IconView(
            option.icon, 22, [look](const AppColors& c) { return lerpColor(c.textSecondary, c.accent, look->value()); }, box);
        const auto restyle = [box, icon, look] {
            box->setBorder([look](const AppColors& c) { return lerpColor(c.border, c.accent, look->value()); }, 1.0 + 0.6 * look->value());
            icon->update();
        };
        connect(look, &ClockAnimation::valueChanged, box, restyle);
        // A card starts in the look it had; a rebuild for the width keeps the looks, only a
        // new choice moves them.
        const bool wasChosen = previous ? *previous == option.mode : chosen;
        if (wasChosen)
            look->jumpToEnd();
        else
            restyle();
        if (chosen != wasChosen) {
            if (chosen)
                look->forward();
            else
                look->reverse();
        }
        auto* title = new ThemedLabel(option.title, role::of(&AppColors::textPrimary), m_wide ? 12 : 14, chosen ? 700 : 500, box);
        auto* subtitle = new ThemedLabel(option.subtitle, role::of(&AppColors::textSecondary), m_wide ? 12 : 13, 400, box);
        subtitle->setProperty("fullText", option.subtitle);
        subtitle->installEventFilter(this);
        subtitle->setWordWrap(true);
        title->setWordWrap(true);
        if (m_wide) {
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(10, 12, 10, 12);
            column->setSpacing(6);
            column->addWidget(icon, 0, Qt::AlignHCenter);
            title->setAlignment(Qt::AlignHCenter);
            subtitle->setAlignment(Qt::AlignHCenter);
            column->addWidget(title);
            column->addWidget(subtitle);
            column->addStretch(1);
        } else {
            auto* row = new QHBoxLayout(box);
            row->setContentsMargins(12, 10, 12, 10);
            row->setSpacing(12);
            row->addWidget(icon, 0, Qt::AlignVCenter);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(title);
            texts->addWidget(subtitle);
            row->addLayout(texts, 1);
            if (chosen) {
                auto* check = new IconView(AppIcon::check, 20, role::of(&AppColors::accent), box);
                check->setObjectName(QStringLiteral("settings_tunnel_mode_check"));
                row->addWidget(check, 0, Qt::AlignVCenter);
            }
        }
        const TunnelMode mode = option.mode;
        TapSurface::Options options;
        options.onTap = [self, mode] {
            if (!self || self->m_chosen == mode)
                return;
            self->setChosen(mode);
            if (self->m_onChoose)
                self->m_onChoose(mode);
        };
        options.semanticLabel = l.connectionMode() + QStringLiteral(": ") + option.title + QStringLiteral(". ") + option.subtitle;
        options.cornerRadius = 12;
        auto* card = new TapSurface(box, options, this);
        card->setObjectName(QStringLiteral("settings_tunnel_mode_") + modeName(option.mode));
        card->setProperty("selected", chosen);
        m_layout->addWidget(card, 1);
        const int textWidth = m_wide ? (width() - 16) / 3 - 20 : width() - 90;
        elideToTwoLines(subtitle, textWidth);
    }
}
