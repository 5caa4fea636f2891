#pragma once

// The preferences file: one JSON object of typed values shared by the settings and the
// secure store. Reads come from an in-memory copy; set and remove update that copy at
// once and answer whether the change also reached the disk. Main thread only.

#include "app/runtime/app_error.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

using PreferenceValue = std::variant<QString, bool, qint64, double, QStringList>;

// "text", "bool", "int", "double" or "list".
QString preferenceTypeName(const PreferenceValue& value);

// The file cannot be parsed as the store's JSON object.
class PreferencesFormatError : public AppError {
public:
    explicit PreferencesFormatError(const QString& message)
        : AppError(QStringLiteral("prefs_format"), message)
    {
    }
};

// The file could not be read or written for another reason than its content.
class PreferencesIoError : public AppError {
public:
    explicit PreferencesIoError(const QString& message)
        : AppError(QStringLiteral("prefs_io"), message)
    {
    }
};

// A typed read met a value of another type.
class PreferenceTypeError : public AppError {
public:
    PreferenceTypeError(const QString& key, const QString& wanted, const QString& found)
        : AppError(QStringLiteral("prefs_type_mismatch"), QStringLiteral("\"%1\" holds %2, not %3").arg(key, found, wanted))
    {
    }
};

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    // The cached value, or none when the key is absent or holds a value of a type the
    // store does not hand out (it is kept on disk, and contains() still sees it).
    virtual std::optional<PreferenceValue> value(const QString& key) const = 0;
    virtual bool contains(const QString& key) const = 0;
    virtual QStringList keys() const = 0;
    // The stored member as it is, whatever its type (a map or null included); none when
    // absent. Secure storage keeps wrongly typed values aside before it replaces them.
    virtual std::optional<Json> rawValue(const QString& key) const;
    // The text of key when the store keeps it as Latin-1 bytes (shared, not copied); none
    // for any other member, when absent, or when the store keeps no text so.
    virtual std::optional<QByteArray> latin1Text(const QString& key) const
    {
        (void)key;
        return std::nullopt;
    }

    // Resolves to true when the change was persisted. The in-memory copy changes either way.
    virtual Future<bool> set(const QString& key, const PreferenceValue& value) = 0;
    virtual Future<bool> remove(const QString& key) = 0;

    // Re-reads the file into the in-memory copy; fails with PreferencesFormatError when
    // it cannot be parsed (the copy is then left as it was).
    virtual Future<void> reload() = 0;

    // Typed reads: none for an absent key, PreferenceTypeError for another type.
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    Future<bool> setString(const QString& key, const QString& v) { return set(key, PreferenceValue(v)); }
    Future<bool> setBool(const QString& key, bool v) { return set(key, PreferenceValue(v)); }
    Future<bool> setInt(const QString& key, qint64 v) { return set(key, PreferenceValue(v)); }
    Future<bool> setDouble(const QString& key, double v) { return set(key, PreferenceValue(v)); }
    Future<bool> setStringList(const QString& key, const QStringList& v) { return set(key, PreferenceValue(v)); }

private:
    template <typename T> std::optional<T> typed(const QString& key, const char* wanted) const;
};

// Opens (or hands out the already opened) preferences store. Fails with
// PreferencesFormatError for an unparseable file, PreferencesIoError otherwise.
using PreferencesSource = std::function<Future<std::shared_ptr<PreferencesStore>>()>;
