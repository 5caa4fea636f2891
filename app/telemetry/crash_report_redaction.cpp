#include "app/telemetry/crash_report_redaction.h"

#include "app/log/log_redaction.h"

#include <QList>
#include <QStringList>

namespace {

struct RedactionRule {
    QRegularExpression pattern;
    QString replacement;
};

QRegularExpression crashReportRedactionCompile(const QString& pattern, bool ignoreCase)
{
    QRegularExpression regex(
        jsPattern(pattern), ignoreCase ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    Q_ASSERT_X(regex.isValid(), "CrashReportRedaction", qPrintable(regex.errorString()));
    return regex;
}

const QList<RedactionRule>& crashReportRedactionRules()
{
    static const QList<RedactionRule> table = {
        { crashReportRedactionCompile(QStringLiteral(R"re([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})re"), false),
            QStringLiteral("<EMAIL>") },
        // Before the phone rule, whose digit runs would otherwise cut a UUID in half and leave its
        // first groups readable.
        { crashReportRedactionCompile(QStringLiteral(R"re([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})re"), true),
            QStringLiteral("<UUID>") },
        { crashReportRedactionCompile(QStringLiteral(R"re((?:\+?\d{1,3}[-.\s]?)?\d{7,15})re"), false), QStringLiteral("<PHONE>") },
        { crashReportRedactionCompile(QStringLiteral(R"re(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)re"), false), QStringLiteral("<IP>") },
        { crashReportRedactionCompile(QStringLiteral(R"re((?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})re"), false), QStringLiteral("<IPv6>") },
        { crashReportRedactionCompile(QStringLiteral(R"re([A-Z]:\\Users\\[^\\]+)re"), false), QStringLiteral(R"re(C:\Users\<USER>)re") },
        { crashReportRedactionCompile(QStringLiteral(R"re(/(?:Users|home)/[^/\s]+)re"), false), QStringLiteral("/Users/<USER>") },
        { crashReportRedactionCompile(QStringLiteral(R"re((?:token|key|password|secret|credential|auth|bearer)[\s]*[=:]\s*\S+)re"), true),
            QStringLiteral("<REDACTED>") },
    };
    return table;
}

const QStringList& priorityKeys()
{
    static const QStringList keys = {
        QStringLiteral("crash_type"),
        QStringLiteral("kill_class"),
        QStringLiteral("process_exit_reason"),
        QStringLiteral("process_exit_reason_code"),
        QStringLiteral("process_exit_status"),
        QStringLiteral("process_exit_importance"),
        QStringLiteral("process_exit_pss_kb"),
        QStringLiteral("process_exit_rss_kb"),
        QStringLiteral("detection_method"),
        QStringLiteral("exit_time_source"),
        QStringLiteral("rom"),
        QStringLiteral("manufacturer"),
        QStringLiteral("brand"),
    };
    return keys;
}

QString cutAndRedact(const QString& text)
{
    return CrashReportRedaction::redact(CrashReportRedaction::truncate(text, CrashReportRedaction::kTextLimit));
}

} // namespace

QString CrashReportRedaction::redact(const QString& text)
{
    QString out = text;
    for (const RedactionRule& rule : crashReportRedactionRules()) {
        const QString replacement = rule.replacement;
        out = replaceAllMatches(out, rule.pattern, [&replacement](const QRegularExpressionMatch&) { return replacement; });
    }
    return out;
}

QString CrashReportRedaction::truncate(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QStringLiteral("...[truncated]");
}

Json CrashReportRedaction::sanitizeValue(const Json& value, int depth)
{
    if (value.is_null() || value.is_number() || value.is_boolean())
        return value;
    if (value.is_string())
        return toJson(cutAndRedact(toQString(value.get<std::string>())));
    if (depth >= kOmittedDepth)
        return Json("[nested data omitted]");
    if (value.is_object()) {
        Json out = Json::object();
        int taken = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (depth > 0 && taken >= kEntriesPerNestedLevel)
                break;
            ++taken;
            const QString key = redact(truncate(toQString(it.key()), kKeyLimit));
            // A later entry whose key became equal replaces the earlier value in its place.
            out[key.toStdString()] = sanitizeValue(it.value(), depth + 1);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < value.size() && i < std::size_t(kEntriesPerNestedLevel); ++i)
            out.push_back(sanitizeValue(value[i], depth + 1));
        return out;
    }
    return toJson(cutAndRedact(toQString(value.dump())));
}

Json CrashReportRedaction::sanitizeExtra(const Json& extra)
{
    const Json sanitized = sanitizeValue(extra.is_object() ? extra : Json::object(), 0);
    Json result = Json::object();
    for (const QString& key : priorityKeys()) {
        const std::string name = key.toStdString();
        if (sanitized.contains(name))
            result[name] = sanitized[name];
    }
    for (auto it = sanitized.begin(); it != sanitized.end(); ++it) {
        if (!result.contains(it.key()))
            result[it.key()] = it.value();
    }
    while (!result.empty() && (result.size() > std::size_t(kExtraKeyLimit) || compactJson(result).size() > kExtraByteLimit))
        result.erase(std::prev(result.end()).key());
    return result;
}
