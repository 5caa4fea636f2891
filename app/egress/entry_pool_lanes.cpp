#include "app/egress/entry_pool_lanes.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

const QString kShapeInvalid = QStringLiteral("lanes_shape_invalid");
const QString kTypesInvalid = QStringLiteral("lanes_types_invalid");
const QString kRulesInvalid = QStringLiteral("lanes_rules_invalid");
const QString kMembersMismatch = QStringLiteral("lanes_members_mismatch");
constexpr int kMaxRules = 64;
constexpr int kMaxRegexRules = 4;

bool isLower(QChar c)
{
    return c >= QLatin1Char('a') && c <= QLatin1Char('z');
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

std::optional<QString> textAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get_ref<const std::string&>());
}

std::optional<qint64> integerAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return it->get<qint64>();
}

// Four dot-separated octets: one to three digits, no leading zero but "0" itself, at most 255.
bool isDottedQuad(const QString& domain)
{
    const QStringList parts = domain.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit))
            return false;
        if (part.size() > 1 && part.front() == QLatin1Char('0'))
            return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// The restricted regular-expression language of download rules, over the characters
// between the anchors.
class LaneRegexChecker {
public:
    explicit LaneRegexChecker(QStringView body)
        : m_s(body)
    {
    }

    bool accepts()
    {
        if (!sequence(0, true))
            return false;
        return m_i == m_s.size();
    }

private:
    bool atEnd() const { return m_i >= m_s.size(); }
    QChar peek(qsizetype ahead = 0) const { return m_i + ahead < m_s.size() ? m_s[m_i + ahead] : QChar(); }

    bool sequence(int depth, bool top)
    {
        int items = 0;
        while (true) {
            if (top ? atEnd() : (atEnd() || peek() == QLatin1Char('|') || peek() == QLatin1Char(')')))
                return items > 0;
            if (!atom(depth))
                return false;
            ++items;
            const QChar q = peek();
            if (q == QLatin1Char('*') || q == QLatin1Char('+') || q == QLatin1Char('?'))
                ++m_i;
        }
    }

    bool atom(int depth)
    {
        if (atEnd())
            return false;
        const QChar c = peek();
        if (isLower(c) || isDigit(c) || c == QLatin1Char('-')) {
            ++m_i;
            return true;
        }
        if (c == QLatin1Char('\\')) {
            if (peek(1) != QLatin1Char('.'))
                return false;
            m_i += 2;
            return true;
        }
        if (c == QLatin1Char('['))
            return characterClass();
        if (c == QLatin1Char('('))
            return group(depth);
        return false;
    }

    bool group(int depth)
    {
        if (depth > 1 || peek(1) != QLatin1Char('?') || peek(2) != QLatin1Char(':'))
            return false;
        m_i += 3;
        while (true) {
            if (!sequence(depth + 1, false))
                return false;
            if (peek() == QLatin1Char('|')) {
                ++m_i;
                continue;
            }
            if (peek() != QLatin1Char(')'))
                return false;
            ++m_i;
            return true;
        }
    }

    bool characterClass()
    {
        ++m_i; // "["
        int items = 0;
        while (true) {
            if (atEnd())
                return false;
            const QChar c = peek();
            if (c == QLatin1Char(']')) {
                if (items == 0)
                    return false;
                ++m_i;
                return true;
            }
            if (c == QLatin1Char('-')) {
                // A literal hyphen only directly before the closing bracket, after an item.
                if (items == 0 || peek(1) != QLatin1Char(']'))
                    return false;
                ++m_i;
                continue;
            }
            if (c == QLatin1Char('\\')) {
                if (peek(1) != QLatin1Char('.'))
                    return false;
                m_i += 2;
                ++items;
                continue;
            }
            if (!isLower(c) && !isDigit(c))
                return false;
            ++m_i;
            ++items;
            if (peek() == QLatin1Char('-') && peek(1) != QLatin1Char(']')) {
                const QChar end = peek(1);
                const bool sameKind = (isLower(c) && isLower(end)) || (isDigit(c) && isDigit(end));
                if (!sameKind || end < c)
                    return false;
                m_i += 2;
            }
        }
    }

    QStringView m_s;
    qsizetype m_i = 0;
};

std::optional<EntryLaneKind> kindOf(const QString& text)
{
    if (text == QLatin1String("dedicated"))
        return EntryLaneKind::dedicated;
    if (text == QLatin1String("public"))
        return EntryLaneKind::public_;
    return std::nullopt;
}

std::optional<EntryDownloadMatchKind> matchKindOf(const QString& text)
{
    if (text == QLatin1String("exact"))
        return EntryDownloadMatchKind::exact;
    if (text == QLatin1String("suffix"))
        return EntryDownloadMatchKind::suffix;
    if (text == QLatin1String("regex"))
        return EntryDownloadMatchKind::regex;
    return std::nullopt;
}

} // namespace

bool isLaneTypeId(const QString& text)
{
    if (text.isEmpty() || text.size() > 32 || !(isLower(text.front()) || isDigit(text.front())))
        return false;
    return std::all_of(text.begin(), text.end(),
        [](QChar c) { return isLower(c) || isDigit(c) || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-'); });
}

bool isLaneDomain(const QString& text)
{
    if (text.isEmpty() || text.size() > 253)
        return false;
    for (const QString& label : text.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-'))
            return false;
        for (const QChar c : label) {
            if (c.unicode() >= 128 || !(c.isLetterOrNumber() || c == QLatin1Char('-')))
                return false;
        }
    }
    return true;
}

std::optional<LaneRegexRejection> checkLaneRegex(const QString& pattern)
{
    if (pattern.toUtf8().size() > 128)
        return LaneRegexRejection::tooLong;
    if (pattern.size() < 2 || pattern.front() != QLatin1Char('^') || pattern.back() != QLatin1Char('$'))
        return LaneRegexRejection::notAnchored;
    qsizetype slashes = 0;
    for (qsizetype i = pattern.size() - 2; i >= 1 && pattern.at(i) == QLatin1Char('\\'); --i)
        ++slashes;
    if (slashes % 2 == 1)
        return LaneRegexRejection::notAnchored;

    const QStringView body = QStringView(pattern).mid(1, pattern.size() - 2);
    int depth = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (c == QLatin1Char('\\')) {
            ++i;
        } else if (c == QLatin1Char('[')) {
            qsizetype j = i + 1;
            while (j < body.size() && body[j] != QLatin1Char(']'))
                j += body[j] == QLatin1Char('\\') ? 2 : 1;
            i = j;
        } else if (c == QLatin1Char('|') && depth == 0) {
            return LaneRegexRejection::notAnchored;
        } else if (c == QLatin1Char('(')) {
            if (i + 1 < body.size() && body[i + 1] == QLatin1Char('?') && (i + 2 >= body.size() || body[i + 2] != QLatin1Char(':')))
                return LaneRegexRejection::notAnchored;
            ++depth;
        } else if (c == QLatin1Char(')') && depth > 0) {
            --depth;
        }
    }
    if (!LaneRegexChecker(body).accepts())
        return LaneRegexRejection::outsideSubset;
    return std::nullopt;
}

EntryLanesValidation validateEntryLanes(const Json& value)
{
    const auto reject = [](const QString& code) { return EntryLanesValidation { std::nullopt, code }; };
    if (!value.is_object())
        return reject(kShapeInvalid);
    const auto version = value.find("v");
    if (version == value.end() || !version->is_number_integer() || version->get<qint64>() != 1)
        return reject(QStringLiteral("lanes_version_unknown"));

    EntryLanesDocument doc;
    const auto types = value.find("types");
    if (types == value.end() || !types->is_array() || types->empty())
        return reject(kTypesInvalid);
    QSet<QString> ids;
    for (const Json& item : *types) {
        if (!item.is_object())
            return reject(kTypesInvalid);
        const auto id = textAt(item, "id");
        const auto kind = textAt(item, "kind");
        const auto fallback = textAt(item, "fallback");
        if (!id || !kind || !fallback || !kindOf(*kind) || !isLaneTypeId(*id) || ids.contains(*id))
            return reject(kTypesInvalid);
        ids.insert(*id);
        doc.types.append(EntryLaneType { *id, *kindOf(*kind), *fallback });
    }
    for (const EntryLaneType& type : doc.types) {
        const EntryLaneType* fallback = doc.type(type.fallback);
        if (!fallback || fallback->kind == type.kind)
            return reject(kTypesInvalid);
    }

    const auto unlabelled = textAt(value, "unlabelled");
    const EntryLaneType* unlabelledType = unlabelled ? doc.type(*unlabelled) : nullptr;
    if (!unlabelledType || unlabelledType->kind != EntryLaneKind::dedicated)
        return reject(QStringLiteral("lanes_unlabelled_invalid"));
    doc.unlabelled = *unlabelled;

    const auto rules = value.find("download_rules");
    if (rules == value.end() || !rules->is_array() || rules->size() > static_cast<size_t>(kMaxRules))
        return reject(kRulesInvalid);
    int regexRules = 0;
    for (const Json& item : *rules) {
        if (!item.is_object())
            return reject(kRulesInvalid);
        const auto domain = textAt(item, "domain");
        const auto matchText = textAt(item, "match_kind");
        const auto ports = item.find("ports");
        if (!domain || !matchText || ports == item.end() || !ports->is_array())
            return reject(kRulesInvalid);
        const auto match = matchKindOf(*matchText);
        if (!match || ports->empty() || ports->size() > 2)
            return reject(kRulesInvalid);
        EntryDownloadRule rule { *domain, *match, {} };
        for (const Json& port : *ports) {
            if (!port.is_number_integer() || (port.get<qint64>() != 80 && port.get<qint64>() != 443))
                return reject(kRulesInvalid);
            const int number = static_cast<int>(port.get<qint64>());
            if (rule.ports.contains(number))
                return reject(kRulesInvalid);
            rule.ports.append(number);
        }
        if (*match == EntryDownloadMatchKind::regex) {
            if (++regexRules > kMaxRegexRules || checkLaneRegex(*domain))
                return reject(kRulesInvalid);
        } else if (*domain != domain->toLower() || !isLaneDomain(*domain) || isDottedQuad(*domain)) {
            return reject(kRulesInvalid);
        }
        std::sort(rule.ports.begin(), rule.ports.end());
        doc.downloadRules.append(rule);
    }

    const auto members = value.find("members");
    if (members == value.end() || !members->is_object())
        return reject(kShapeInvalid);
    for (auto it = members->begin(); it != members->end(); ++it) {
        const QString poolId = toQString(it.key());
        doc.members.emplace_back(poolId, EntryLanesDocument::MemberMap());
        EntryLanesDocument::MemberMap& map = doc.members.back().second;
        const auto rejectPool = [&doc, &poolId](const QString& code) { doc.poolRejections.emplace_back(poolId, code); };
        if (poolId.contains(QLatin1Char('#')) || !it.value().is_array()) {
            rejectPool(kMembersMismatch);
            continue;
        }
        QSet<QString> seen;
        for (const Json& member : it.value()) {
            const auto address = member.is_object() ? textAt(member, "a") : std::nullopt;
            const auto port = member.is_object() ? integerAt(member, "p") : std::nullopt;
            const auto label = member.is_object() ? textAt(member, "l") : std::nullopt;
            if (!address || !port || !label) {
                rejectPool(kMembersMismatch);
                break;
            }
            const QString key = address->trimmed() + QLatin1Char('|') + QString::number(*port);
            const QString lane = label->isEmpty() ? doc.unlabelled : *label;
            if (!doc.type(lane)) {
                rejectPool(QStringLiteral("lanes_member_lane_unknown"));
                doc.undefinedLaneMembers.emplace_back(
                    poolId, Json { { "a", address->trimmed().toStdString() }, { "p", *port }, { "l", lane.toStdString() } });
                break;
            }
            if (seen.contains(key)) {
                rejectPool(kMembersMismatch);
                break;
            }
            seen.insert(key);
            map.emplace_back(key, lane);
        }
    }
    return EntryLanesValidation { std::move(doc), std::nullopt };
}

const EntryLanesDocument::MemberMap* EntryLanesDocument::membersOf(const QString& poolId) const
{
    for (const auto& [id, map] : members) {
        if (id == poolId)
            return &map;
    }
    return nullptr;
}

std::optional<QString> EntryLanesDocument::rejectionOf(const QString& poolId) const
{
    for (const auto& [id, code] : poolRejections) {
        if (id == poolId)
            return code;
    }
    return std::nullopt;
}

const EntryLaneType* EntryLanesDocument::type(const QString& id) const
{
    for (const EntryLaneType& t : types) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

std::optional<EntryLaneSplit> EntryLanesDocument::splitPool(const QString& poolId, const QList<EntryCandidate>& addresses) const
{
    const MemberMap* map = membersOf(poolId);
    if (!map)
        return std::nullopt;
    if (const auto code = rejectionOf(poolId))
        return EntryLaneSplit::rejected(*code);
    if (poolId.contains(QLatin1Char('#')) || static_cast<qsizetype>(map->size()) != addresses.size())
        return EntryLaneSplit::rejected(kMembersMismatch);
    EntryLaneSplit split;
    QSet<QString> seen;
    for (const EntryCandidate& address : addresses) {
        const QString key = address.key();
        const auto member = std::find_if(map->begin(), map->end(), [&key](const auto& entry) { return entry.first == key; });
        if (seen.contains(key) || member == map->end())
            return EntryLaneSplit::rejected(kMembersMismatch);
        seen.insert(key);
        const EntryLaneType* laneType = type(member->second);
        if (laneType && laneType->kind == EntryLaneKind::dedicated)
            split.dedicated.append(address);
        else
            split.publicLane.append(address);
    }
    const auto usable = [](const QList<EntryCandidate>& list) {
        return std::any_of(list.begin(), list.end(), [](const EntryCandidate& c) { return !c.probeOnly; });
    };
    if (!usable(split.dedicated) || !usable(split.publicLane))
        return EntryLaneSplit::rejected(QStringLiteral("lanes_single_kind"));
    return split;
}
