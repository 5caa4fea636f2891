#pragma once

// reg.exe and PowerShell as the proxy code starts them, answering from and writing to an
// emulated Windows host: "reg query <key> [/v name]" with reg's output layout, "reg add"
// and "reg delete" with reg's exit codes, and PowerShell running the client's WinInet
// scripts (the last statement's quoted arguments are decoded as PowerShell would).
//
// A fault hook may answer any command with a reply of its own (exit code, output, a start
// failure) before the emulation runs it.

#include "tests/support/emulated_windows_proxy_host.h"
#include "tests/support/fake_process_launcher.h"

class EmulatedWindowsPrograms {
public:
    using Fault = std::function<std::optional<FakeProcessReply>(const QString& program, const QStringList& arguments)>;

    EmulatedWindowsPrograms(EmulatedWindowsProxyHost& host, FakeProcessLauncher& launcher);

    void setFault(Fault fault) { m_fault = std::move(fault); }

    // PowerShell's single-quoted string rules: the text of the literal that starts at
    // position *at (a quote character), advancing *at past it; none when unterminated.
    static std::optional<QString> readPowerShellQuoted(const QString& script, qsizetype* at);

private:
    FakeProcessReply runReg(const QStringList& arguments);
    FakeProcessReply runPowerShell(const QStringList& arguments);

    EmulatedWindowsProxyHost& m_host;
    Fault m_fault;
};
