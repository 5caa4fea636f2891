#include "app/plans/extract_plan_features.h"

#include "app/runtime/json.h"
#include "app/runtime/json_readers.h"

#include <QRegularExpression>
#include <QSet>

namespace {

struct Collector {
    QStringList result;
    QSet<QString> seen;

    void add(const QString& value)
    {
        static const QRegularExpression lineBreakTag(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression otherTag(QStringLiteral("<[^>]+>"));
        static const QRegularExpression separators(QStringLiteral("[\\r\\n;]+"));
        static const QRegularExpression bullet(QStringLiteral("^\\s*(?:check-|[•·✓✔-])\\s*"));
        QString text = value;
        text.replace(lineBreakTag, QStringLiteral("\n"));
        text.replace(otherTag, QStringLiteral(" "));
        for (QString piece : text.split(separators)) {
            piece.remove(bullet);
            piece = piece.trimmed();
            if (piece.isEmpty() || seen.contains(piece))
                continue;
            seen.insert(piece);
            result.append(piece);
        }
    }

    void add(const Json& value) { add(value.is_string() ? toQString(value.get<std::string>()) : toQString(jsonTextForm(value))); }

    void walk(const Json& value)
    {
        if (value.is_array()) {
            for (const Json& element : value)
                walk(element);
            return;
        }
        if (value.is_object()) {
            const Json* label = nullptr;
            for (const char* key : { "feature", "name", "label" }) {
                const auto it = value.find(key);
                if (it != value.end() && !it->is_null()) {
                    label = &*it;
                    break;
                }
            }
            if (label)
                add(*label);
            for (const char* key : { "features", "content", "content_extra" }) {
                const auto it = value.find(key);
                if (it != value.end() && !it->is_null() && &*it != label)
                    walk(*it);
            }
            return;
        }
        add(value);
    }
};

} // namespace

QStringList extractPlanFeatures(const std::optional<QString>& content)
{
    if (!content || content->trimmed().isEmpty())
        return {};
    Collector collector;
    if (const std::optional<Json> decoded = parseJson(content->toStdString()))
        collector.walk(*decoded);
    else
        collector.add(*content);
    return collector.result;
}
