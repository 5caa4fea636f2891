#pragma once

// The master key of a warm start, derived ahead. Secure storage derives it from the install
// salt in the preferences file and the host binding label: 100,000 PBKDF2 rounds that would
// otherwise start only once the application object and the stages before it are done.
// start() reads the same inputs straight from the file at process entry and
// derives; the production deriver hands its first request this key when the label and salt
// are the same ones (waiting for it while it runs), and derives as usual when they are not.
//
// One shot: the first request consumes it either way; a key nobody takes is wiped then, or
// by discard() once the storage start-up is over.
// Threads: any. take() blocks, so it is called on workers.

#include "app/platform/host_facts.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class KeyDerivationPrefetch {
public:
    // The UDID the storage binds its key to: the hardware identifier when it reads ok.
    using UdidReader = std::function<std::optional<QString>()>;

    // Over the host's facts and its machine id, as the production storage reads them.
    static KeyDerivationPrefetch& process();

    KeyDerivationPrefetch(HostFacts& facts, UdidReader udid);
    ~KeyDerivationPrefetch();
    KeyDerivationPrefetch(const KeyDerivationPrefetch&) = delete;
    KeyDerivationPrefetch& operator=(const KeyDerivationPrefetch&) = delete;

    // Derives on a thread of its own; a second call does nothing, and so does a call on a
    // prefetch without a UDID reader. A file without a usable
    // install salt (a first start, a damaged file) leaves nothing to take.
    void start(const QString& preferencesPath);

    // The prefetched key for exactly these label bytes and salt, or none. Blocks only while
    // the prefetch is still reading its inputs, or deriving for these same inputs.
    std::optional<QByteArray> take(const QByteArray& label, const QByteArray& salt);

    // Nothing is taken from here any more; a key still held is wiped (now, or when its
    // derivation ends).
    void discard();

    // discard(), then waits for a read or derivation still running: the process's exit must
    // not run OpenSSL's clean-up under it.
    void settle();

    // The install salt as the preferences file at path holds it (the first top-level member
    // of that name), or none; reads no further than that member.
    static std::optional<QByteArray> readInstallSalt(const QString& path);

private:
    enum class Stage { idle, reading, deriving, done };

    void run(const QString& path);
    void wipeLocked();

    HostFacts& m_facts;
    UdidReader m_udid;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Stage m_stage = Stage::idle;
    bool m_consumed = false;
    bool m_matched = false; // the consuming request waits for this key
    QByteArray m_label;
    QByteArray m_salt;
    QByteArray m_key;
};
