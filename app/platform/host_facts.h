#pragma once

// Facts about the machine and the user that key derivation binds to. Each answer must be
// the same text from run to run on one machine; none means the fact cannot be read.
//
// Threads: the Linux implementation is reentrant; callers read the facts once per process.

#include <QString>

#include <optional>

// Whether text (already trimmed and lower-cased) is a machine id: 32 hex digits, not all zero.
bool isMachineIdText(const QString& text);

class HostFacts {
public:
    virtual ~HostFacts() = default;

    // The installation's machine identifier (on Linux the 32 hex digits of /etc/machine-id, on
    // Windows the SQMClient MachineId as stored); its code units are hashed as they are.
    virtual std::optional<QString> machineId() const = 0;
    virtual std::optional<QString> hostName() const = 0;
    // The user's home directory from the environment; an empty value is none.
    virtual std::optional<QString> homeDirectory() const = 0;
    // A human-readable operating system version text.
    virtual std::optional<QString> osVersionText() const = 0;

    // The implementation for the machine this build runs on.
    static HostFacts& system();
};
