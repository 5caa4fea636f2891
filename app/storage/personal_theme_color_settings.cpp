#include "app/storage/personal_theme_color_settings.h"

#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_host.h"
#include "app/storage/settings_keys.h"
#include "app/storage/theme_colors_document.h"

PersonalThemeColorSettings::PersonalThemeColorSettings(SettingsHost& host)
    : m_host(host)
{
}

std::optional<QString> PersonalThemeColorSettings::readLegacyColor(const QString& key) const
{
    const auto stored = m_host.readString(key);
    if (!isHexColor(stored))
        return std::nullopt;
    return stored->toUpper();
}

QCoro::Task<void> PersonalThemeColorSettings::load()
{
    const std::shared_ptr<PreferencesStore> store = co_await m_host.requireStore();
    const QString key = SettingsKeys::themeColors.key();
    const bool hadDocument = store->contains(key);
    if (hadDocument) {
        if (const auto text = m_host.readString(key)) {
            std::optional<PersonalThemeColors> parsed;
            try {
                parsed = parseThemeColorsDocument(*text);
            } catch (...) {
                m_host.writeLog(
                    QStringLiteral("Ignoring invalid personal theme colors (%1)").arg(exceptionTypeName(std::current_exception())));
            }
            if (parsed) {
                apply(*parsed);
                co_await removeFormerKeys();
                co_return;
            }
        }
    }
    PersonalThemeColors former;
    for (const auto& field : themeColorFields())
        former.*field.member = readLegacyColor(QString::fromLatin1(field.formerKey));
    apply(former);
    if (hadDocument || !hasAnyThemeColor(former))
        co_return;

    const QString text = former.toJson();
    std::exception_ptr error;
    try {
        const bool persisted = co_await store->setString(key, text);
        if (persisted && m_host.readString(key) == text) {
            co_await removeFormerKeys();
            co_return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        m_host.writeLog(QStringLiteral("Failed to migrate personal theme colors (%1)").arg(exceptionTypeName(error)));
    else
        m_host.writeLog(QStringLiteral("Failed to migrate personal theme colors"));
}

QCoro::Task<void> PersonalThemeColorSettings::removeFormerKeys()
{
    const std::shared_ptr<PreferencesStore> store = co_await m_host.requireStore();
    for (const auto& field : themeColorFields()) {
        const QString key = QString::fromLatin1(field.formerKey);
        if (!store->contains(key))
            continue;
        std::exception_ptr error;
        try {
            if (!co_await store->remove(key))
                m_host.writeWarning(QStringLiteral("Could not persist the removal of migrated theme key ") + key);
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            m_host.writeLog(QStringLiteral("Failed to remove migrated theme key (%1)").arg(exceptionTypeName(error)));
    }
}

bool PersonalThemeColorSettings::unchanged(const PersonalThemeColors& colors) const
{
    const std::shared_ptr<PreferencesStore> store = m_host.store();
    if (!store || !(m_colors == colors))
        return false;
    try {
        return store->getString(SettingsKeys::themeColors.key()) == colors.toJson();
    } catch (...) {
        return false;
    }
}

Future<void> PersonalThemeColorSettings::set(PersonalThemeColors requested)
{
    PersonalThemeColors colors;
    try {
        for (const auto& field : themeColorFields())
            colors.*field.member = parseHexColor(requested.*field.member, QString::fromLatin1(field.jsonKey));
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    if (m_pending == 0 && unchanged(colors))
        return Future<void>::ready();
    ++m_pending;
    return m_chain.run<void>([this, colors]() -> QCoro::Task<void> {
        return [](PersonalThemeColorSettings* self, PersonalThemeColors record) -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await self->persist(record);
            } catch (...) {
                error = std::current_exception();
            }
            --self->m_pending;
            if (error)
                std::rethrow_exception(error);
        }(this, colors);
    });
}

QCoro::Task<void> PersonalThemeColorSettings::persist(PersonalThemeColors colors)
{
    const std::shared_ptr<PreferencesStore> store = co_await m_host.requireStore();
    const QString key = SettingsKeys::themeColors.key();
    const QString text = colors.toJson();
    const auto previousText = m_host.readString(key);
    if (m_colors == colors && previousText == text)
        co_return;

    std::exception_ptr error;
    try {
        const bool persisted = co_await store->setString(key, text);
        if (!persisted || m_host.readString(key) != text)
            throw ThemeColorsPersistError();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        co_await restore(previousText);
        m_host.writeLog(QStringLiteral("Failed to persist personal theme colors (%1)").arg(exceptionTypeName(error)));
        std::rethrow_exception(error);
    }
    apply(colors);
    m_host.notify();
    co_await removeFormerKeys();
}

QCoro::Task<void> PersonalThemeColorSettings::restore(std::optional<QString> previousText)
{
    const std::shared_ptr<PreferencesStore> store = co_await m_host.requireStore();
    const QString key = SettingsKeys::themeColors.key();
    std::exception_ptr error;
    try {
        bool restored;
        if (previousText)
            restored = co_await store->setString(key, *previousText);
        else
            restored = co_await store->remove(key);
        if (!restored)
            m_host.writeLog(QStringLiteral("Could not confirm personal theme color rollback"));
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        m_host.writeLog(QStringLiteral("Failed to restore personal theme colors (%1)").arg(exceptionTypeName(error)));
}
