#include "app/pages/settings/settings_rows.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

QWidget* titleBlock(ThemedLabel* title, ThemedLabel* subtitle, QWidget* parent)
{
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    title->setWordWrap(true);
    subtitle->setWordWrap(true);
    alignLeading(title);
    alignLeading(subtitle);
    column->addWidget(title);
    column->addWidget(subtitle);
    return block;
}

TapSurface::Options navRowOptions(std::function<void()> onTap, const QString& label)
{
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.semanticLabel = label;
    options.cornerRadius = 12;
    options.minimumSize = 48;
    return options;
}

} // namespace

void alignLeading(QLabel* label)
{
    const Qt::Alignment edge = QGuiApplication::isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
    label->setAlignment(edge | Qt::AlignAbsolute | Qt::AlignVCenter);
}

QWidget* settingsSectionHeading(const QString& text, QWidget* parent)
{
    auto* label = new ThemedLabel(text, role::of(&AppColors::textSecondary), 13, 600, parent);
    label->setContentsMargins(4, 12, 4, 2);
    return label;
}

QWidget* settingsIconButton(const QString& key, char32_t icon, const QString& tooltip, std::function<void()> onTap, QWidget* parent)
{
    auto* glyph = new IconView(icon, 18, role::of(&AppColors::textSecondary));
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.semanticLabel = tooltip;
    options.minimumSize = 32;
    auto* button = new TapSurface(glyph, options, parent);
    button->setObjectName(key);
    button->setToolTip(tooltip);
    button->setFixedSize(32, 32);
    return button;
}

SettingsSwitchRow::SettingsSwitchRow(const QString& key, char32_t icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(key);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(icon, 20, role::of(&AppColors::accent), this), 0, Qt::AlignTop);
    auto* titleLabel = new ThemedLabel(title, role::of(&AppColors::textPrimary), 14, 600, this);
    m_subtitle = new ThemedLabel(subtitle, role::of(&AppColors::textSecondary), 12, 400, this);
    row->addWidget(titleBlock(titleLabel, m_subtitle, this), 1);
    m_toggle = new AppSwitch(this);
    m_toggle->setObjectName(key + QStringLiteral("_switch"));
    m_toggle->setAccessibleName(title);
    m_toggle->setEnabled(false);
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        // A write can refresh the page, which sets a new handler while this one still runs.
        const auto onChange = m_onChange;
        if (onChange)
            (*onChange)(on);
    });
    row->addWidget(m_toggle, 0, Qt::AlignVCenter);
}

void SettingsSwitchRow::setChecked(bool checked)
{
    const QSignalBlocker quiet(m_toggle);
    m_toggle->setChecked(checked);
}

bool SettingsSwitchRow::isChecked() const
{
    return m_toggle->isChecked();
}

void SettingsSwitchRow::setOnChange(std::function<void(bool)> onChange)
{
    m_onChange = onChange ? std::make_shared<const std::function<void(bool)>>(std::move(onChange)) : nullptr;
    m_toggle->setEnabled(bool(m_onChange));
}

void SettingsSwitchRow::setSwitchEnabled(bool enabled)
{
    m_toggle->setEnabled(enabled && bool(m_onChange));
}

bool SettingsSwitchRow::switchEnabled() const
{
    return m_toggle->isEnabled();
}

void SettingsSwitchRow::setSubtitle(const QString& subtitle)
{
    m_subtitle->setText(subtitle);
}

QString SettingsSwitchRow::subtitle() const
{
    return m_subtitle->text();
}

SettingsNavRow::SettingsNavRow(
    const QString& key, char32_t icon, const QString& title, const QString& subtitle, std::function<void()> onTap, QWidget* parent)
    : TapSurface(new QWidget, navRowOptions(std::move(onTap), title + QStringLiteral(". ") + subtitle), parent)
{
    setObjectName(key);
    setMinimumHeight(48);
    QWidget* body = child();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(icon, 20, role::of(&AppColors::accent), body), 0, Qt::AlignVCenter);
    m_title = new ThemedLabel(title, role::of(&AppColors::textPrimary), 14, 600, body);
    m_subtitle = new ThemedLabel(subtitle, role::of(&AppColors::textSecondary), 12, 400, body);
    row->addWidget(titleBlock(m_title, m_subtitle, body), 1);
    m_trailing = new IconView(AppIcon::chevronRight, 20, role::of(&AppColors::textMuted), body);
    row->addWidget(m_trailing, 0, Qt::AlignVCenter);
}

void SettingsNavRow::setSubtitle(const QString& subtitle)
{
    m_subtitle->setText(subtitle);
    setAccessibleName(m_title->text() + QStringLiteral(". ") + subtitle);
}

QString SettingsNavRow::subtitle() const
{
    return m_subtitle->text();
}

QString SettingsNavRow::title() const
{
    return m_title->text();
}

void SettingsNavRow::setTrailingIcon(char32_t icon)
{
    m_trailing->setCodePoint(icon);
}
