#pragma once

// The counters of one parse, owned by the caller and handed to every line parse. A caller
// that only wants the canonical form of one line makes a throw-away instance.

#include <QString>
#include <QStringList>

class RuleParseStats {
public:
    static constexpr int maxSamples = 5;

    explicit RuleParseStats(QString label = {})
        : label(std::move(label))
    {
    }

    // Counts one rejected text and keeps it as a sample while fewer than five are held
    // (cut to 117 characters and "..." when longer than 120).
    void reject(const QString& text);

    // The statistics line through appLog; nothing for a clean list of native rules.
    void log() const;
    // The text log() writes, or none when it writes nothing.
    QString logLine() const;

    QString label;
    int accepted = 0;
    int clashConverted = 0;
    int skippedComments = 0;
    int skippedDirectives = 0;
    int rejected = 0;
    QStringList rejectedSamples;
};
