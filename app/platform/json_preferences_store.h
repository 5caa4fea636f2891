#pragma once

// The preferences store on disk: "preferences.json" in the application-data directory,
// one JSON object whose members are the typed values. Integers and doubles keep their
// kind through nlohmann's number types; lists are arrays of strings. Members of any
// other JSON type are kept as they are but read as absent.
//
// Every change rewrites the whole file atomically (temporary file, fsync, rename, fsync
// of the directory), owner-only.

#include "app/platform/preferences_store.h"
#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class JsonPreferencesStore : public PreferencesStore {
public:
    // The system calls of one atomic write, replaceable so tests can see their order and
    // refuse one. Each answers whether it succeeded (errno tells why not).
    struct FileOps {
        std::function<int(QByteArray& pathTemplate)> createTemporary; // mkstemp, owner-only; the fd or -1
        std::function<bool(int fd, const QByteArray& bytes)> write;
        std::function<bool(int fd)> sync;
        std::function<bool(int fd)> close;
        std::function<bool(const QByteArray& from, const QByteArray& to)> rename;
        std::function<bool(const QByteArray& path)> unlink;
        std::function<bool(const QByteArray& directory)> syncDirectory;
        static FileOps real();
    };

    // The file's base name; recovery matches candidate files by it.
    static QString fileBaseName() { return QStringLiteral("preferences"); }
    static QString fileName() { return QStringLiteral("preferences.json"); }
    // The application-data directory (QStandardPaths::AppDataLocation); empty when unknown.
    static QString defaultDirectory();
    static QString defaultPath();

    // Why bytes are not a preferences file, or none when they are: empty, a UTF-8 byte
    // order mark, not UTF-8, not JSON, or JSON that is not an object.
    static std::optional<QString> formatProblem(const QByteArray& bytes);

    // Reads the file at path; a missing file gives an empty store.
    // Throws PreferencesFormatError or PreferencesIoError.
    static std::shared_ptr<JsonPreferencesStore> open(const QString& path, FileOps files = FileOps::real());

    // The process's store over defaultPath(), opened once. A failed open is not kept,
    // so the next call tries again.
    static PreferencesSource processSource();

    QString path() const { return m_path; }

    std::optional<PreferenceValue> value(const QString& key) const override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    std::optional<Json> rawValue(const QString& key) const override;
    Future<bool> set(const QString& key, const PreferenceValue& value) override;
    Future<bool> remove(const QString& key) override;
    Future<void> reload() override;

private:
    JsonPreferencesStore(QString path, Json document, FileOps files);
    static Json readDocument(const QString& path);
    bool persist();

    QString m_path;
    Json m_document;
    FileOps m_files;
};
