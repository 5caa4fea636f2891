#include "app/routing/rule_sets/normalization_plan.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

namespace {

NormalizationCounters g_counters;

std::optional<qint64> exactInt(const Json* value)
{
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<qint64>();
}

// A list of ints in 0 to n-1 (empty allowed), or none.
std::optional<QList<int>> planIndexes(const Json* value, qsizetype n)
{
    if (!value || !value->is_array())
        return std::nullopt;
    QList<int> out;
    for (const Json& element : *value) {
        const std::optional<qint64> i = exactInt(&element);
        if (!i || *i < 0 || *i >= n)
            return std::nullopt;
        out.append(int(*i));
    }
    return out;
}

} // namespace

std::optional<NormalizationPlan> NormalizationPlan::parse(const Json& reply, const QStringList& hosts)
{
    if (!reply.is_object())
        return std::nullopt;
    const qsizetype n = hosts.size();
    const std::optional<qint64> entryCount = exactInt(jsonEntry(reply, "entry_count"));
    if (!entryCount || *entryCount != n)
        return std::nullopt;
    const std::optional<qint64> accepted = exactInt(jsonEntry(reply, "accepted_count"));
    if (!accepted || *accepted < 0 || *accepted > n)
        return std::nullopt;

    NormalizationPlan plan;
    if (const Json* reject = jsonEntry(reply, "reject")) {
        if (!reject->is_array())
            return std::nullopt;
        for (const Json& item : *reject) {
            if (!item.is_object())
                return std::nullopt;
            const std::optional<QList<int>> indexes = planIndexes(jsonEntry(item, "indexes"), n);
            if (!indexes)
                return std::nullopt;
            QString reason;
            const Json* message = jsonEntry(item, "message");
            if (message && !message->is_string())
                throw RuleFormatError(QStringLiteral("Invalid rule preview reply: reject message is not a text"));
            if (message)
                reason = trimmedText(toQString(message->get<std::string>()));
            const RuleRefusal refusal = RuleRefusal::byService(reason, exactInt(jsonEntry(item, "code")));
            for (int i : *indexes) {
                if (plan.m_rejects.contains(i))
                    return std::nullopt;
                plan.m_rejects.insert(i, refusal);
            }
        }
    }
    if (const Json* fold = jsonEntry(reply, "fold")) {
        if (!fold->is_array())
            return std::nullopt;
        for (const Json& item : *fold) {
            if (!item.is_object())
                return std::nullopt;
            const std::optional<qint64> into = exactInt(jsonEntry(item, "into"));
            if (!into || *into < 0 || *into >= n)
                return std::nullopt;
            const std::optional<QList<int>> indexes = planIndexes(jsonEntry(item, "indexes"), n);
            if (!indexes || indexes->isEmpty())
                return std::nullopt;
            for (int i : *indexes) {
                if (i <= *into || plan.m_rejects.contains(i) || plan.m_folds.contains(i))
                    return std::nullopt;
                plan.m_folds.insert(i, int(*into));
            }
        }
    }
    for (int target : plan.m_folds)
        if (plan.m_rejects.contains(target) || plan.m_folds.contains(target))
            return std::nullopt;
    if (*accepted != n - plan.m_rejects.size() - plan.m_folds.size())
        return std::nullopt;
    plan.m_hosts = hosts;
    for (auto it = plan.m_rejects.cbegin(); it != plan.m_rejects.cend(); ++it)
        plan.m_dropped.insert(it.key());
    for (auto it = plan.m_folds.cbegin(); it != plan.m_folds.cend(); ++it)
        plan.m_dropped.insert(it.key());
    return plan;
}

RuleEntryList applyNormalizationPlan(const RuleEntryList& entries, const std::optional<NormalizationPlan>& plan)
{
    if (plan) {
        bool aligned = plan->hosts().size() == entries.size();
        for (qsizetype i = 0; aligned && i < entries.size(); ++i)
            aligned = plan->hosts()[i] == entries[i].host;
        if (aligned) {
            RuleEntryList kept;
            for (qsizetype i = 0; i < entries.size(); ++i)
                if (!plan->dropped().contains(int(i)))
                    kept.append(entries[i]);
            ++g_counters.negotiated;
            return kept;
        }
        // cjk-ok: the log line's own wording
        logNormalizationFallback(QStringLiteral("协商结果与本批条目不对齐（planHosts=") + QString::number(plan->hosts().size())
            + QStringLiteral(" batch=") + QString::number(entries.size()) + QStringLiteral("）"));
    }
    return dedupeRuleEntries(entries);
}

void logNormalizationFallback(const QString& reason)
{
    ++g_counters.fellBack;
    // cjk-ok: the log line's own wording
    appLog(QStringLiteral("[RuleNormalization] 归一化协商不可用，回落到客户端镜像去重：") + reason + QStringLiteral(" (negotiated=")
        + QString::number(g_counters.negotiated) + QStringLiteral(" fellBack=")
        + QString::number(g_counters.fellBack)
        // cjk-ok: the log line's own wording
        + QStringLiteral(") —— 含中文域名 / IPv6 等价写法的规则文件在此模式下仍可能被服务端判为重复而整单 4201"));
}

NormalizationCounters normalizationCounters()
{
    return g_counters;
}
