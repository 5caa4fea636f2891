#include "app/shell/kit/themed_text_field.h"

#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/theme/app_fonts.h"

#include <QEvent>
#include <QHBoxLayout>

namespace {
// Content inset 18 above and below the text; a floating label takes the top of that room.
constexpr int kInset = 18;
constexpr int kFloatingTop = 8;
constexpr int kFloatingSize = 14;
constexpr int kRestingSize = 16;
} // namespace

ThemedTextField::ThemedTextField(
    const QString& label, char32_t prefixIcon, bool obscure, const QString& key, QWidget* trailing, QWidget* parent)
    : RoundedBox(parent)
{
    setFill(role::of(&AppColors::surfaceRaised));
    setBorder(role::of(&AppColors::border));
    setRadius(12);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 20, 0);
    row->setSpacing(12);
    if (prefixIcon)
        row->addWidget(new IconView(prefixIcon, 22, role::of(&AppColors::textSecondary), this));
    m_field = new AppTextField(this);
    m_field->setDecorated(false); // the box draws the frame
    m_field->setObjectName(key);
    m_field->setAccessibleName(label);
    m_field->setObscure(obscure);
    row->addWidget(m_field, 1);
    if (trailing)
        row->addWidget(trailing);

    m_label = new ThemedLabel(label, role::of(&AppColors::textSecondary), kRestingSize, 400, m_field);
    m_label->setObjectName(key + QStringLiteral("_label"));
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Inside the line edit a label would otherwise paint in the edit's text role.
    m_label->setForegroundRole(QPalette::WindowText);
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::textChanged, this, &ThemedTextField::placeLabel);
    // The insets above and below the text add up to 2 × 18 as ever, but the text sits just
    // below where the label floats, so the field keeps its height whether the label floats.
    const int textTop = kFloatingTop + QFontMetrics(appFont(kFloatingSize)).height() + 1;
    m_field->setTextMargins(0, textTop, 0, 2 * kInset - textTop);
    placeLabel();
}

bool ThemedTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field
        && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut || event->type() == QEvent::Resize
            || event->type() == QEvent::Show))
        placeLabel();
    return RoundedBox::eventFilter(watched, event);
}

void ThemedTextField::placeLabel()
{
    // A hint is drawn on the text line: the label then stays above it instead of resting on it.
    const bool floating = m_field->hasFocus() || !m_field->text().isEmpty() || !m_field->placeholderText().isEmpty();
    if (floating != m_floating || m_label->font().pixelSize() != (floating ? kFloatingSize : kRestingSize)) {
        m_floating = floating;
        m_label->setFont(appFont(floating ? kFloatingSize : kRestingSize));
        // Floating: readable on the field's fill; resting: the secondary text colour.
        m_label->setColorRole(
            floating ? ColorRole([](const AppColors& c) { return c.readableOn(c.surfaceRaised); }) : role::of(&AppColors::textSecondary));
    }
    const int height = m_label->fontMetrics().height();
    const int top = m_floating ? kFloatingTop : (m_field->height() - height) / 2;
    m_label->setGeometry(0, top, m_field->width(), height);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_label->show();
}
