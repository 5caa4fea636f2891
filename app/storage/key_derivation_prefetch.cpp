#include "app/storage/key_derivation_prefetch.h"

#include "app/platform/crypto.h"
#include "app/platform/platform_services.h"
#include "app/runtime/json.h"
#include "app/storage/host_binding_inputs.h"
#include "app/storage/secure/install_salt.h"

#include <QFile>

#include <cstdio>
#include <thread>
#include <utility>

namespace {

// Stops at the first top-level member of the salt's name: the value that follows is the
// answer when it is a string; the rest of the file is never read.
class SaltFinder : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> value;

    bool null() override { return !atSalt(); }
    bool boolean(bool) override { return !atSalt(); }
    bool number_integer(number_integer_t) override { return !atSalt(); }
    bool number_unsigned(number_unsigned_t) override { return !atSalt(); }
    bool number_float(number_float_t, const string_t&) override { return !atSalt(); }
    bool binary(binary_t&) override { return !atSalt(); }
    bool string(string_t& text) override
    {
        if (!atSalt())
            return true;
        value = text;
        return false;
    }
    bool start_object(std::size_t) override
    {
        if (atSalt())
            return false;
        ++m_depth;
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        // A document that is an array holds no salt.
        if (m_depth == 0 || atSalt())
            return false;
        ++m_depth;
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool key(string_t& name) override
    {
        m_wanted = m_depth == 1 && name == InstallSalt::kPreferenceKey;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool atSalt() const { return m_wanted && m_depth == 1; }

    int m_depth = 0;
    bool m_wanted = false;
};

} // namespace

KeyDerivationPrefetch& KeyDerivationPrefetch::process()
{
    // The machine id, which the production hardware identifier reads from the same files. A
    // platform whose identifier is the SMBIOS UUID has no reader this early (the firmware
    // tables belong to the services), so nothing is derived ahead there.
    KeyDerivationPrefetch::UdidReader udid;
    if constexpr (kHardwareIdSource == HardwareIdSourceKind::machineIdFile)
        udid = [] { return HostFacts::system().machineId(); };
    static KeyDerivationPrefetch* prefetch
        = new KeyDerivationPrefetch(HostFacts::system(), udid); // never deleted: its worker may outlive main
    return *prefetch;
}

KeyDerivationPrefetch::KeyDerivationPrefetch(HostFacts& facts, UdidReader udid)
    : m_facts(facts)
    , m_udid(std::move(udid))
{
}

KeyDerivationPrefetch::~KeyDerivationPrefetch()
{
    settle();
}

void KeyDerivationPrefetch::start(const QString& preferencesPath)
{
    if (!m_udid)
        return; // no early reading of the hardware identifier: nothing to take
    {
        std::lock_guard lock(m_mutex);
        if (m_stage != Stage::idle)
            return;
        m_stage = Stage::reading; // from now on take() waits for this thread
    }
    // A thread of its own: it starts sooner than the pool's first one, which matters here.
    std::thread([this, preferencesPath] { run(preferencesPath); }).detach();
}

void KeyDerivationPrefetch::run(const QString& path)
{
    const std::optional<QByteArray> salt = readInstallSalt(path);
    if (!salt) {
        std::lock_guard lock(m_mutex);
        m_stage = Stage::done;
        m_changed.notify_all();
        return;
    }
    HostBindingInputs inputs = readHostBindingInputs(m_facts, false); // the label has no OS version
    inputs.udid = m_udid();
    const QByteArray label = joinLabel(inputs.components()).toUtf8();
    {
        std::lock_guard lock(m_mutex);
        m_label = label;
        m_salt = *salt;
        m_stage = Stage::deriving;
        m_changed.notify_all();
    }
    QByteArray key;
    try {
        key = deriveHostKey(label, *salt);
    } catch (...) {
        // The storage derives again and meets the same failure where it is reported.
    }
    std::lock_guard lock(m_mutex);
    m_key = std::move(key);
    if (m_consumed && !m_matched)
        wipeLocked();
    m_stage = Stage::done;
    m_changed.notify_all();
}

std::optional<QByteArray> KeyDerivationPrefetch::take(const QByteArray& label, const QByteArray& salt)
{
    std::unique_lock lock(m_mutex);
    if (m_stage == Stage::idle || m_consumed)
        return std::nullopt;
    m_changed.wait(lock, [this] { return m_stage != Stage::reading; });
    m_consumed = true;
    if (m_label != label || m_salt != salt) {
        wipeLocked(); // a derivation still running wipes its own key when it ends
        return std::nullopt;
    }
    m_matched = true;
    m_changed.wait(lock, [this] { return m_stage == Stage::done; });
    QByteArray key = std::exchange(m_key, QByteArray());
    wipeLocked();
    if (key.isEmpty())
        return std::nullopt;
    return key;
}

void KeyDerivationPrefetch::discard()
{
    std::lock_guard lock(m_mutex);
    if (m_matched)
        return; // a request waits for the key; it wipes what is left
    m_consumed = true;
    wipeLocked();
}

void KeyDerivationPrefetch::settle()
{
    discard();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_stage == Stage::idle || m_stage == Stage::done; });
    wipeLocked();
}

void KeyDerivationPrefetch::wipeLocked()
{
    Crypto::wipe(m_key); // the label and the salt are no secrets: the file holds them in clear
    m_label.clear();
    m_salt.clear();
}

std::optional<QByteArray> KeyDerivationPrefetch::readInstallSalt(const QString& path)
{
    std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return std::nullopt;
    SaltFinder finder;
    try {
        Json::sax_parse(file, &finder);
    } catch (...) {
    }
    std::fclose(file);
    if (!finder.value)
        return std::nullopt;
    return InstallSalt::parse(Json(*finder.value));
}
