#include "app/platform/preferences_store.h"

namespace {

template <typename T> struct TypeName;
template <> struct TypeName<QString> {
    static constexpr const char* value = "text";
};
template <> struct TypeName<bool> {
    static constexpr const char* value = "bool";
};
template <> struct TypeName<qint64> {
    static constexpr const char* value = "int";
};
template <> struct TypeName<double> {
    static constexpr const char* value = "double";
};
template <> struct TypeName<QStringList> {
    static constexpr const char* value = "list";
};

} // namespace

QString preferenceTypeName(const PreferenceValue& value)
{
    return std::visit([](const auto& v) { return QString::fromLatin1(TypeName<std::decay_t<decltype(v)>>::value); }, value);
}

template <typename T> std::optional<T> PreferencesStore::typed(const QString& key, const char* wanted) const
{
    const auto stored = value(key);
    if (!stored) {
        if (contains(key))
            throw PreferenceTypeError(key, QString::fromLatin1(wanted), QStringLiteral("an unsupported value"));
        return std::nullopt;
    }
    if (const T* v = std::get_if<T>(&*stored))
        return *v;
    throw PreferenceTypeError(key, QString::fromLatin1(wanted), preferenceTypeName(*stored));
}

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    return typed<QString>(key, "text");
}
std::optional<bool> PreferencesStore::getBool(const QString& key) const
{
    return typed<bool>(key, "bool");
}
std::optional<qint64> PreferencesStore::getInt(const QString& key) const
{
    return typed<qint64>(key, "int");
}
std::optional<double> PreferencesStore::getDouble(const QString& key) const
{
    return typed<double>(key, "double");
}
std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const
{
    return typed<QStringList>(key, "list");
}

std::optional<Json> PreferencesStore::rawValue(const QString& key) const
{
    if (!contains(key))
        return std::nullopt;
    const auto stored = value(key);
    if (!stored)
        return Json(nullptr);
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
                return toJson(v);
            } else if constexpr (std::is_same_v<T, QStringList>) {
                Json list = Json::array();
                for (const QString& s : v)
                    list.push_back(toJson(s));
                return list;
            } else {
                return Json(v);
            }
        },
        *stored);
}
