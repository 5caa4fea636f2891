#pragma once

// The preferences store on disk: "preferences.json" in the application-data directory,
// one JSON object whose members are the typed values. Integers and doubles keep their
// kind; lists are arrays of strings. Members of any other JSON type are kept as they are
// but read as absent. Texts are kept as QStrings, except a long one (kLatin1TextLength
// characters or more) whose every character is Latin-1: that one is kept as one byte a
// character, half its UTF-16 size (the sealed node snapshot is megabytes of base64). Such a
// text read through value() or rawValue() is converted on each read; latin1Text() hands out
// the bytes themselves. A long text set in memory stays a QString until the worker that
// writes it to the file has made its byte form, so the calling thread never converts it.
//
// Every change rewrites the whole file atomically (temporary file, fsync, rename, fsync
// of the directory), owner-only, on a worker: the fsyncs never hold the calling thread.
// Writes run one at a time; changes made while one runs are written together by the next,
// and each change's answer comes with the write that carried it. Reads see a change at once.
// A reload waits for a running write; so does the end of the application, which also writes
// what is still pending. Once the application object is gone, nothing could deliver a
// worker's answer, so a change is written before set returns.
//
// A process killed inside a write leaves its temporary file ("<file>.tmp-XXXXXX") behind;
// opening the store removes those of its own file.
//
// A write that fails answers false, and its reason goes to the write-failure handler the
// opener installs: the store itself reports nothing.

#include "app/platform/preferences_store.h"
#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>

#include <QList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

class JsonPreferencesStore : public PreferencesStore, public std::enable_shared_from_this<JsonPreferencesStore> {
public:
    // The system calls of one atomic write, replaceable so tests can see their order and
    // refuse one. Each answers whether it succeeded (errno tells why not). They run on a
    // worker; open's removal of stale temporary files uses unlink on the calling thread.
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

    // Called on the main thread for each write that did not reach the disk.
    using WriteFailureHandler = std::function<void(const QString& path, const QString& error)>;

    // Why bytes are not a preferences file, or none when they are: empty, a UTF-8 byte
    // order mark, not UTF-8, not JSON, or JSON that is not an object.
    static std::optional<QString> formatProblem(const QByteArray& bytes);

    // Reads the file at path; a missing file gives an empty store. Removes the file's stale
    // temporary files first, unless another open store of this process writes the same file.
    // Throws PreferencesFormatError or PreferencesIoError.
    static std::shared_ptr<JsonPreferencesStore> open(const QString& path, FileOps files = FileOps::real());

    // Writes what is pending as flushAtExit does: whoever waits for an answer may be going too.
    ~JsonPreferencesStore() override;

    QString path() const { return m_path; }
    void setWriteFailureHandler(WriteFailureHandler handler) { m_onWriteFailure = std::move(handler); }

    std::optional<PreferenceValue> value(const QString& key) const override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    std::optional<Json> rawValue(const QString& key) const override;
    std::optional<QByteArray> latin1Text(const QString& key) const override;
    Future<bool> set(const QString& key, const PreferenceValue& value) override;
    Future<bool> remove(const QString& key) override;
    Future<void> reload() override;

    // Blocks until no write is running and every change is on disk (or failed to get there).
    void flush();
    // At the end of the application: waits for a running write and writes what is pending,
    // without answering anyone (nothing may run any more). Later changes are written at once.
    void flushAtExit();

    // Texts of at least this many characters, all Latin-1, are kept as bytes.
    static constexpr qsizetype kLatin1TextLength = 64 * 1024;

private:
    // A long text whose characters are all Latin-1, one byte each.
    struct Latin1Text {
        QByteArray bytes;
    };
    // A member as the file holds it: a value the store hands out, other JSON kept as is, or
    // a long Latin-1 text.
    using Stored = std::variant<PreferenceValue, Json, Latin1Text>;
    struct Member {
        QString key;
        Stored value;
    };
    using Members = QList<Member>;
    // The byte form a worker made of a long text member, for the text it was made from.
    struct Latin1Form {
        QString key;
        QString text;
        QByteArray bytes;
    };
    // What a worker's write hands back: whether it reached the disk, and why not, and the
    // byte forms of the long texts it wrote.
    struct WriteOutcome {
        bool ok = false;
        QString error;
        QList<Latin1Form> latin1Forms;
    };

    JsonPreferencesStore(QString path, Members members, FileOps files);
    static Members readMembers(const QString& path);
    static QByteArray serialize(const Members& members);
    static WriteOutcome writeMembers(const FileOps& files, const QString& path, const Members& members);
    // The worker's write: the long Latin-1 texts still held as QStrings are converted first
    // and written from their bytes, which the outcome carries back.
    static WriteOutcome convertAndWriteMembers(const FileOps& files, const QString& path, Members members);
    // Puts the byte forms in place of the texts they were made from, where those are unchanged.
    void adoptLatin1Forms(QList<Latin1Form> forms);
    static void removeStaleTemporaries(const FileOps& files, const QString& path);

    qsizetype indexOf(const QString& key) const;
    Future<bool> persist();
    // Writes the members on the calling thread (only once the application is gone); a
    // failure goes to the handler.
    bool writeHere();
    void startWorkerWrite();
    void finishWorkerWrite(WriteOutcome outcome);
    void reportFailure(const QString& error) const;
    bool waitForWorker();

    QString m_path;
    Members m_members;
    FileOps m_files;
    WriteFailureHandler m_onWriteFailure;

    // Main thread: the answers the running write carries, and those waiting for the next.
    bool m_writing = false;
    bool m_exiting = false; // the end of the application flushed the store
    quint64 m_writeCount = 0;
    QList<Completer<bool>> m_carried;
    QList<Completer<bool>> m_pending;
    // Shared with the worker, so the end of the application can wait for it.
    struct WorkerState {
        std::mutex mutex;
        std::condition_variable done;
        bool running = false;
        bool exiting = false; // no answer is posted any more
        std::optional<WriteOutcome> outcome;
    };
    std::shared_ptr<WorkerState> m_worker = std::make_shared<WorkerState>();
};
