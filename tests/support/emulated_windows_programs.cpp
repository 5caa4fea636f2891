/*
 * Answers the "reg" and "powershell" commands of a fake launcher from an emulated Windows proxy
 * host. Each command passes the fault hook first and then goes to runReg or runPowerShell, which
 * parse the arguments, read or change the host, and build a reply with exit code and output. No
 * state is kept here besides the hook, so effects made through one program are visible through the
 * other and through the host's own calls.
 */
#include "tests/support/emulated_windows_programs.h"

#include "app/system_net/windows_proxy/registry_value.h"

namespace {

const QString kHkcu = QStringLiteral("HKCU\\");

// Only the output is filled in; the exit code stays at the reply's default, while failure() sets
// it to 1.
FakeProcessReply ok(const QString& out = QStringLiteral("The operation completed successfully.\r\n"))
{
    FakeProcessReply reply;
    reply.standardOutput = out.toUtf8();
    return reply;
}

FakeProcessReply failure(const QString& err)
{
    FakeProcessReply reply;
    reply.exitCode = 1;
    reply.standardError = err.toUtf8();
    return reply;
}

FakeProcessReply notFound()
{
    return failure(QStringLiteral("ERROR: The system was unable to find the specified registry key or value.\r\n"));
}

// PowerShell takes the typographic single quotes U+2018 to U+201B as equal to the ASCII one, so
// text holding them has to be doubled as well.
bool isQuote(QChar c)
{
    return c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) || c == QChar(0x201B);
}

// Gives the type and data columns of a reg query line, four spaces apart. A DWORD is printed in
// hex without padding, so 10 becomes "0xa"; a type without its own case is shown as REG_SZ.
QString display(const EmulatedWindowsProxyHost::StoredValue& value)
{
    const RegistryValue raw { value.type, value.data };
    switch (value.type) {
    case RegistryValue::kDword:
        return QStringLiteral("REG_DWORD    0x") + QString::number(raw.number().value_or(0), 16);
    case RegistryValue::kExpandString:
        return QStringLiteral("REG_EXPAND_SZ    ") + raw.text().value_or(QString());
    case RegistryValue::kBinary:
        return QStringLiteral("REG_BINARY    ") + QString::fromLatin1(value.data.toHex().toUpper());
    default:
        return QStringLiteral("REG_SZ    ") + raw.text().value_or(QString());
    }
}

} // namespace

EmulatedWindowsPrograms::EmulatedWindowsPrograms(EmulatedWindowsProxyHost& host, FakeProcessLauncher& launcher)
    : m_host(host)
{
    // The handlers capture this, so the object must outlive the launcher's use of them. m_fault is
    // read at each command, so a hook set later still takes effect, and a hook that returns
    // nothing lets the emulation run.
    launcher.handle(QStringLiteral("reg"), [this](const ProcessCommand& entry) {
        if (m_fault) {
            if (auto reply = m_fault(entry.program, entry.arguments))
                return *reply;
        }
        return runReg(entry.arguments);
    });
    launcher.handle(QStringLiteral("powershell"), [this](const ProcessCommand& entry) {
        if (m_fault) {
            if (auto reply = m_fault(entry.program, entry.arguments))
                return *reply;
        }
        return runPowerShell(entry.arguments);
    });
}

FakeProcessReply EmulatedWindowsPrograms::runReg(const QStringList& args)
{
    // The verb comes first and the key second; only keys below HKCU are known here.
    if (args.size() < 2 || !args.at(1).startsWith(kHkcu, Qt::CaseInsensitive))
        return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
    const QString subkey = args.at(1).mid(kHkcu.size());
    const QString verb = args.at(0).toLower();
    // Finds a flag by exact spelling and returns the argument after it. A flag at the very end has
    // no value and counts as not given.
    const auto option = [&](const QString& flag) -> std::optional<QString> {
        const qsizetype at = args.indexOf(flag);
        if (at < 0 || at + 1 >= args.size())
            return std::nullopt;
        return args.at(at + 1);
    };

    if (verb == QLatin1String("query")) {
        if (!m_host.keyExists(subkey))
            return notFound();
        QString out = QStringLiteral("\r\nHKEY_CURRENT_USER\\") + subkey + QStringLiteral("\r\n");
        const auto name = option(QStringLiteral("/v"));
        bool listed = false;
        for (const auto& value : m_host.registryValues(subkey)) {
            if (name && value.name.compare(*name, Qt::CaseInsensitive) != 0)
                continue;
            out += QStringLiteral("    ") + value.name + QStringLiteral("    ") + display(value) + QStringLiteral("\r\n");
            listed = true;
        }
        // Only a named value can be missing: a key without values, queried without /v, prints its
        // header line and succeeds.
        if (name && !listed)
            return notFound();
        return ok(out + QStringLiteral("\r\n"));
    }
    if (verb == QLatin1String("add")) {
        const auto name = option(QStringLiteral("/v"));
        const QString type = option(QStringLiteral("/t")).value_or(QStringLiteral("REG_SZ"));
        const QString data = option(QStringLiteral("/d")).value_or(QString());
        // Without /f the real program may stop to ask before overwriting, which an unattended
        // caller could not answer, so the flag is required.
        if (!name || !args.contains(QStringLiteral("/f")))
            return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
        if (!m_host.keyExists(subkey))
            m_host.createKey(subkey);
        if (type == QLatin1String("REG_DWORD")) {
            bool good = false;
            // "0x1F" is read as hex and gives 31, as does the decimal "31". Empty or out-of-range
            // data clears good and is refused.
            const quint32 value
                = data.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? data.mid(2).toUInt(&good, 16) : data.toUInt(&good, 10);
            if (!good)
                return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
            if (subkey.compare(EmulatedWindowsProxyHost::internetSettingsSubkey(), Qt::CaseInsensitive) == 0)
                m_host.setRegistryDword(*name, value);
            return ok();
        }
        if (type == QLatin1String("REG_SZ") || type == QLatin1String("REG_EXPAND_SZ")) {
            m_host.setRegistryString(*name, data, type == QLatin1String("REG_SZ") ? RegistryValue::kString : RegistryValue::kExpandString);
            return ok();
        }
        return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
    }
    if (verb == QLatin1String("delete")) {
        const auto name = option(QStringLiteral("/v"));
        if (!name)
            return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
        // Deleting a value that is not there has to fail with exit code 1, so its presence is
        // checked before the removal.
        if (!m_host.registryValue(*name, subkey))
            return notFound();
        m_host.removeRegistryValue(*name, subkey);
        return ok();
    }
    return failure(QStringLiteral("ERROR: Invalid syntax.\r\n"));
}

// For 'it''s' starting at 0 the result is it's and *at becomes 7, just past the closing quote. On
// failure *at is left unchanged.
std::optional<QString> EmulatedWindowsPrograms::readPowerShellQuoted(const QString& script, qsizetype* at)
{
    qsizetype i = *at;
    if (i >= script.size() || !isQuote(script.at(i)))
        return std::nullopt;
    ++i;
    QString text;
    while (i < script.size()) {
        const QChar c = script.at(i);
        if (isQuote(c)) {
            // Two quotes in a row stand for one character of text, and the first of them is kept.
            // The two may be of different kinds, since isQuote treats them alike.
            if (i + 1 < script.size() && isQuote(script.at(i + 1))) {
                text += c;
                i += 2;
                continue;
            }
            *at = i + 1;
            return text;
        }
        text += c;
        ++i;
    }
    return std::nullopt;
}

FakeProcessReply EmulatedWindowsPrograms::runPowerShell(const QStringList& args)
{
    const qsizetype command = args.indexOf(QStringLiteral("-Command"));
    if (command < 0 || command + 1 >= args.size())
        return failure(QStringLiteral("missing -Command"));
    const QString script = args.at(command + 1);
    // The refresh script is recognised by its call alone and changes no settings; the host just
    // counts it.
    if (script.contains(QStringLiteral("[WinInetProxyRefresh]::BroadcastSettingChangeBounded()"))) {
        m_host.noteScriptRefresh();
        return ok(QString());
    }
    const QString call = QStringLiteral("[WinInetProxyConfig]::SetManualProxy(");
    // The last occurrence is taken, so an earlier mention of the name in the script does not get
    // parsed as the call.
    qsizetype at = script.lastIndexOf(call);
    if (at < 0)
        return failure(QStringLiteral("unknown script"));
    at += call.size();
    const qsizetype comma = script.indexOf(QLatin1Char(','), at);
    bool good = false;
    const quint32 flags = script.mid(at, comma - at).trimmed().toUInt(&good);
    if (!good)
        return failure(QStringLiteral("bad flags"));
    at = comma + 1;
    QStringList texts;
    std::optional<QString> connection;
    // Reads server, bypass and auto-config URL, then the connection. From (3, 'h:80', '', '',
    // $null) come flags 3, server "h:80", two empty texts and no connection, which means the LAN
    // settings.
    for (int field = 0; field < 4; ++field) {
        while (at < script.size() && script.at(at) == QLatin1Char(' '))
            ++at;
        // Only the connection may be $null; skipping its five characters leaves the optional
        // empty. A quoted '' would instead name a connection with an empty name.
        if (field == 3 && script.mid(at).startsWith(QStringLiteral("$null"))) {
            at += 5;
        } else {
            const auto text = readPowerShellQuoted(script, &at);
            if (!text)
                return failure(QStringLiteral("unterminated string"));
            if (field == 3)
                connection = *text;
            else
                texts << *text;
        }
        while (at < script.size() && script.at(at) == QLatin1Char(' '))
            ++at;
        // A comma must follow the first three fields and a closing parenthesis the fourth, so a
        // badly escaped quote shows up here as an error.
        const QChar expected = field == 3 ? QLatin1Char(')') : QLatin1Char(',');
        if (at >= script.size() || script.at(at) != expected)
            return failure(QStringLiteral("bad argument list"));
        ++at;
    }
    // The call must end the script exactly; even a trailing space or semicolon is refused, and
    // nothing has been applied by then.
    if (at != script.size())
        return failure(QStringLiteral("trailing text after the call"));
    m_host.applyFromScript(connection, flags, texts.at(0), texts.at(1), texts.at(2));
    return ok(QString());
}
