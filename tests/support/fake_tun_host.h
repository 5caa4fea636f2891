#pragma once

// The machine as the TUN preflight sees it, set by the test: architecture, rights, driver,
// installer, and an elevated start that answers what the test scripts.

#include "app/platform/tun_host.h"

#include <QList>

class FakeTunHost : public TunHost {
public:
    bool isArm64Host() override
    {
        ++windowsCalls;
        return arm64;
    }
    bool isElevated() override
    {
        ++windowsCalls;
        return elevated;
    }
    bool isTunDriverRegistered() override
    {
        ++windowsCalls;
        return driverRegistered;
    }
    std::optional<QString> driverInstallerPath() override { return installer; }
    QString executablePath() override { return executable; }
    QStringList startArguments() override { return arguments; }
    Future<ShellExecuteRunAsResult> spawnElevated(const QString& exe, const QStringList& args) override
    {
        spawns << QStringList { exe } + args;
        return spawnAnswer.future();
    }
    void exitProcess(int code) override { exitCodes << code; }

    bool arm64 = false;
    bool elevated = true;
    bool driverRegistered = true;
    std::optional<QString> installer;
    QString executable = QStringLiteral("/opt/velmora/velmora");
    QStringList arguments;
    Completer<ShellExecuteRunAsResult> spawnAnswer;
    QList<QStringList> spawns;
    QList<int> exitCodes;
    int windowsCalls = 0;
};
