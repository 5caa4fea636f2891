/*
 * Words the refusal of a rule edit or file import, and classifies caught exceptions for the code
 * that handles service operations. Classification goes by exception type first; serviceErrorCode
 * also searches the error's text for a code. The unknown-operation check and the upload state
 * build on that code.
 */
#include "app/routing/rule_sets/rule_subscription_errors.h"

#include "app/routing/routing_errors.h"

#include <QRegularExpression>

namespace {

// Joins the reason and the refused hosts as "reason: host (diagnostic); host (diagnostic)". With
// no hosts, the reason stands alone without the colon.
QString refusedText(RuleEditRefused::Kind kind, const QList<RuleHostRefusal>& hosts)
{
    using Kind = RuleEditRefused::Kind;
    QString text;
    switch (kind) {
    case Kind::noneSupported:
        text = QStringLiteral("none of these rules works on this device; nothing changed");
        break;
    case Kind::unusableAnywhere:
        text = QStringLiteral("these rules work neither on this device nor on the service; nothing changed");
        break;
    case Kind::fileNoLocalRules:
        text = QStringLiteral("the file holds no rule this device supports");
        break;
    case Kind::fileUnusableAnywhere:
        text = QStringLiteral("the file's rules work neither on this device nor on the service");
        break;
    case Kind::fileNoCloudRules:
        text = QStringLiteral("the file holds no rule that can be synced to the cloud");
        break;
    case Kind::fileLocalOnly:
        text = QStringLiteral("the file's rules only work on this device; no cloud rule group can be created");
        break;
    }
    QStringList parts;
    for (const RuleHostRefusal& h : hosts)
        parts << h.host + QStringLiteral(" (") + h.refusal.diagnostic() + QLatin1Char(')');
    return parts.isEmpty() ? text : text + QStringLiteral(": ") + parts.join(QStringLiteral("; "));
}

} // namespace

// Keeps at most the first three hosts, in the message and in the stored list alike, so hosts()
// can't serve as a count of all refusals.
RuleEditRefused::RuleEditRefused(Kind kind, QList<RuleHostRefusal> hosts)
    : RuleFormatError(refusedText(kind, hosts.mid(0, 3)))
    , m_kind(kind)
    , m_hosts(hosts.mid(0, 3))
{
}

// None for a null pointer or when no code is found. Exceptions of other types fall through to the
// text search.
std::optional<int> serviceErrorCode(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionException& e) {
        return static_cast<int>(e.serviceCode());
    } catch (...) {
    }
    // Needs three to five digits filling the parentheses: "failed (4203)" gives 4203, while "(12)"
    // and "(123456)" don't match. The first match in the text wins. Being static, the pattern is
    // built once.
    static const QRegularExpression inParentheses(QStringLiteral("\\((\\d{3,5})\\)"));
    const QRegularExpressionMatch m = inParentheses.match(describeException(error));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toInt();
}

// The pointer must not be null, as std::rethrow_exception requires.
bool isScopeChange(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionScopeChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Safe to call with null: an empty code never equals 1004.
bool isUnknownOperation(const std::exception_ptr& error)
{
    return serviceErrorCode(error) == 1004;
}

// A draft is marked cloudUnsupported by exception type or by code 1004. Any other failure leaves
// it syncing. Needs a non-null pointer, like isScopeChange.
LocalRuleDraftSyncState uploadSyncStateFor(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionCloudUnsupported&) {
        return LocalRuleDraftSyncState::cloudUnsupported;
    } catch (...) {
    }
    return isUnknownOperation(error) ? LocalRuleDraftSyncState::cloudUnsupported : LocalRuleDraftSyncState::syncing;
}

QString ruleErrorText(const std::exception_ptr& error)
{
    return routingErrorText(error);
}
