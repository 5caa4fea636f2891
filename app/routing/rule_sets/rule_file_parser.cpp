/*
 * Turns rule text into entries, tallies and sample lines. The two asynchronous entry points check
 * the size first, then run the synchronous parse on the calling thread or on a worker; a throw on
 * the calling thread comes back as a failed future. The parse cuts the text at line feeds and
 * sends each line through clean-up, comment check, rule parser, duplicate check by identity key
 * and finally the service check. The outcomes gather in one result, and two hash tables carry the
 * rules seen so far from line to line.
 */
#include "app/routing/rule_sets/rule_file_parser.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rule_text.h"
#include "app/routing/rules/rule_line_parser.h"
#include "app/runtime/worker.h"

#include <QHash>

namespace {

// Caps the sample lists of the result; the lists of rejected, service-refused and conflicting
// lines grow without this cap.
constexpr int kSamples = 5;

RuleFormatError tooLarge()
{
    return RuleFormatError(QStringLiteral("Rule file exceeds the 5 MiB local limit"));
}

} // namespace

// The header test comes before the dash is taken off, so a list item that reads "payload:" is not
// emptied here. parseRuleFile counts an empty result as a skipped line.
QString normalizeRuleFileLine(QStringView line)
{
    QStringView t = trimmedView(line);
    if (t == u"payload:" || t == u"rules:")
        return {};
    if (t.startsWith(QLatin1Char('-')))
        t = trimmedView(t.mid(1));
    // The size test keeps a lone quote, which both starts and ends the text, from passing as a
    // pair. Inside single quotes a doubled quote stands for one, as in YAML: 'it''s' becomes it's.
    // The double-quoted branch below decodes no escapes.
    if (t.size() >= 2 && t.startsWith(QLatin1Char('\'')) && t.endsWith(QLatin1Char('\''))) {
        QString inner = trimmedText(t.mid(1, t.size() - 2));
        inner.replace(QStringLiteral("''"), QStringLiteral("'"));
        return inner;
    }
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        return trimmedText(t.mid(1, t.size() - 2));
    return t.toString();
}

std::optional<RuleEntryAction> ruleFileLineAction(QStringView line)
{
    const QList<QStringView> parts = line.split(QLatin1Char(','));
    if (parts.size() < 2)
        return std::nullopt;
    for (qsizetype i = parts.size() - 1; i >= 0; --i) {
        const QString part = trimmedView(parts[i]).toString().toUpper();
        if (part == u"NO-RESOLVE")
            continue;
        if (part == u"DIRECT")
            return RuleEntryAction::direct;
        if (part == u"PROXY")
            return RuleEntryAction::proxy;
        if (part == u"REJECT" || part == u"BLOCK")
            return RuleEntryAction::block;
        return std::nullopt;
    }
    return std::nullopt;
}

QString abbreviateRuleLine(const QString& line)
{
    return line.size() <= 160 ? line : line.left(157) + QStringLiteral("...");
}

RuleFileParseResult parseRuleFile(QStringView text, RuleEntryAction defaultAction)
{
    RuleFileParseResult r;
    QHash<QString, RuleEntry> byKey;
    QHash<QString, RuleEntry> byServiceKey;

    auto handle = [&](QStringView rawLine) {
        const QString line = normalizeRuleFileLine(rawLine);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')) || line.startsWith(u"//")) {
            ++r.skippedLines;
            return;
        }
        // Fresh counters for each line, so the directive count below speaks of this line alone and
        // separates a directive from text that is no rule.
        RuleParseStats stats(QStringLiteral("file"));
        const std::optional<RoutingEntry> rule = parseRuleLine(line, stats);
        if (!rule) {
            if (stats.skippedDirectives > 0) {
                ++r.skippedLines;
                if (r.skippedDirectiveSamples.size() < kSamples)
                    r.skippedDirectiveSamples.append(abbreviateRuleLine(line));
            } else {
                r.rejectedLines.append(abbreviateRuleLine(line));
            }
            return;
        }
        // The entry holds the parsed value, not the written line, so two spellings that parse to
        // the same value share a key.
        const RuleEntry entry(rule->value, ruleFileLineAction(line).value_or(defaultAction));
        const QString key = ruleKeyOfParsed(entry.host);
        // The first line of a key stays: a rule given with PROXY and later with DIRECT keeps
        // PROXY, and the second line is reported as conflicting.
        if (const auto earlier = byKey.constFind(key); earlier != byKey.cend()) {
            if (earlier->action == entry.action)
                ++r.duplicateLines;
            else
                r.conflictingLines.append(abbreviateRuleLine(line));
            return;
        }
        byKey.insert(key, entry);
        r.entries.append(entry);
        // The rule is already in entries, so a refusal or a fold affects just the upload list. A
        // refused rule claims no service key, so a later rule cannot fold into it.
        const ServerRuleCheck check = checkServerRuleOfParsed(entry.host);
        if (check.reason) {
            ++r.localOnlyCount;
            const RuleLineRefusal refused { abbreviateRuleLine(line), *check.reason };
            r.serverRejectedLines.append(refused);
            if (r.localOnlySamples.size() < kSamples)
                r.localOnlySamples.append(refused);
        } else {
            const QString serviceKey = check.serviceKey.value_or(key);
            if (const auto held = byServiceKey.constFind(serviceKey); held != byServiceKey.cend()) {
                ++r.serverFoldedCount;
                if (held->action != entry.action && r.serverFoldedConflicts.size() < kSamples)
                    r.serverFoldedConflicts.append(RuleFoldConflict { abbreviateRuleLine(line), held->host, held->action });
            } else {
                byServiceKey.insert(serviceKey, entry);
                r.uploadableEntries.append(entry);
            }
        }
        // Counts distinct keys, so repeated lines do not use up the limit; the 200,001st distinct
        // rule throws and the partial result is lost.
        if (byKey.size() > kRuleFileMaxEntries)
            throw RuleFormatError(QStringLiteral("Rule file exceeds the 200,000 entry limit"));
    };

    // The rest after the last line feed is handled even when empty: "a\n" gives the line "a" and
    // one empty line, which adds to skippedLines.
    qsizetype start = 0;
    while (true) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), start);
        if (nl < 0) {
            handle(text.mid(start));
            break;
        }
        qsizetype end = nl;
        // Without end > start, an empty first line would read the text at index -1.
        if (end > start && text[end - 1] == QLatin1Char('\r'))
            --end;
        handle(text.mid(start, end - start));
        start = nl + 1;
    }
    return r;
}

Future<RuleFileParseResult> parseRuleFileBytes(const QByteArray& bytes, RuleEntryAction defaultAction)
{
    if (bytes.size() > kRuleFileMaxBytes)
        return Future<RuleFileParseResult>::failed(std::make_exception_ptr(tooLarge()));
    // Captures nothing, so the same lambda can be copied into the worker's task.
    auto decodeAndParse = [](const QByteArray& data, RuleEntryAction action) {
        const std::optional<QString> text = decodeStrictUtf8(data.constData(), data.size());
        if (!text)
            throw RuleFormatError(QStringLiteral("The rule file is not valid UTF-8"));
        return parseRuleFile(*text, action);
    };
    if (bytes.size() <= kRuleFileInlineLimit) {
        try {
            return Future<RuleFileParseResult>::ready(decodeAndParse(bytes, defaultAction));
        } catch (...) {
            return Future<RuleFileParseResult>::failed(std::current_exception());
        }
    }
    // "rule-file-decode-parse": the worker gets its own copy of the bytes.
    QByteArray copy(bytes.constData(), bytes.size());
    return runInWorker([copy = std::move(copy), defaultAction, decodeAndParse] { return decodeAndParse(copy, defaultAction); });
}

// Sizes here are UTF-16 code units, and there is no decoding step that could fail.
Future<RuleFileParseResult> parseRuleFileText(const QString& text, RuleEntryAction defaultAction)
{
    if (text.size() > kRuleFileMaxBytes)
        return Future<RuleFileParseResult>::failed(std::make_exception_ptr(tooLarge()));
    if (text.size() <= kRuleFileInlineLimit) {
        try {
            return Future<RuleFileParseResult>::ready(parseRuleFile(text, defaultAction));
        } catch (...) {
            return Future<RuleFileParseResult>::failed(std::current_exception());
        }
    }
    // "rule-file-parse": a deep copy, so no text is shared with the main thread.
    QString copy(text.constData(), text.size());
    return runInWorker([copy = std::move(copy), defaultAction] { return parseRuleFile(copy, defaultAction); });
}
