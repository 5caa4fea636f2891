/*
 * Keeps groups in subscriptions and their rules in entries, keyed by group id, and serves the
 * rule-set operations from them. An operation builds its parameters, awaits enter(), which
 * records, holds or fails the call, and only then reads or changes the model, so a failed call
 * leaves the model as it was. Operations that change a group's content finish in touch(), which
 * encodes a new blob and restamps the group. Function fields such as pageReply replace the default
 * answer, but run after enter() as well.
 */
#pragma once

// The service's rule-set operations over a small in-memory model: groups, default groups and
// the entries of each group. Every call is recorded with the parameters the facade would send;
// failures are queued per operation, and an operation can be held until the test releases it.

#include "app/platform/crypto.h"
#include "app/routing/rule_sets/rule_set_api.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/runtime/future.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <deque>
#include <exception>
#include <functional>

class FakeRuleSetApi : public RuleSetApi {
public:
    struct Call {
        QString operation;
        Json params;
    };

    QCoro::Task<RuleSubscriptionListReply> listRuleSubscriptions() override
    {
        const Json p = listParams();
        co_await enter(QStringLiteral("user.list_rule_subscriptions"), p);
        // The extra fields are the base, so the two keys set below win over extras of the same
        // name. All this comes after enter(): a held call reports the model as it is on release,
        // not as it was when called.
        Json reply = extraListFields;
        reply["subscriptions"] = ruleSubscriptionsToJson(subscriptions);
        Json groups = Json::array();
        for (const Json& g : defaultGroupsJson)
            groups.push_back(g);
        reply["default_groups"] = groups;
        co_return RuleSubscriptionListReply::fromJson(reply);
    }

    QCoro::Task<RuleSubscription> updateRuleEntries(
        QString id, QString operationId, RuleEntryList add, QStringList remove, RuleEntryList update) override
    {
        Json p = Json::object();
        p["id"] = toJson(id);
        p["accept_twrb_versions"] = twrbVersions();
        // A blank operation id is left out of the parameters, and so are empty add, remove and
        // update lists.
        if (!operationId.trimmed().isEmpty())
            p["operation_id"] = toJson(operationId.trimmed());
        if (!add.isEmpty())
            p["add"] = ruleEntriesToJson(add);
        if (!remove.isEmpty()) {
            Json r = Json::array();
            for (const QString& h : remove)
                r.push_back(toJson(h));
            p["remove"] = r;
        }
        if (!update.isEmpty())
            p["update"] = ruleEntriesToJson(update);
        co_await enter(QStringLiteral("user.update_rule_entries"), p);
        RuleEntryList& stored = entries[id];
        // Removal goes first, so a host that is both removed and added ends up stored.
        stored.removeIf([&](const RuleEntry& e) { return remove.contains(e.host); });
        // Each entry replaces the stored one with the same host and moves to the end: updating a
        // in [a, b] gives [b, a]. Additions come after updates, so they win for a shared host, and
        // an update for a host not stored yet is simply appended.
        for (const RuleEntry& e : update + add) {
            stored.removeIf([&](const RuleEntry& s) { return s.host == e.host; });
            stored.append(e);
        }
        co_return touch(id);
    }

    QCoro::Task<RuleSubscription> createRuleSubscriptionFromEntries(
        QString operationId, QString name, RuleSubscriptionAction action, RuleEntryList list) override
    {
        Json p = Json::object();
        p["operation_id"] = toJson(operationId);
        p["name"] = toJson(name);
        p["default_action"] = toJson(wireText(action));
        p["entries"] = ruleEntriesToJson(list);
        p["accept_twrb_versions"] = twrbVersions();
        co_await enter(QStringLiteral("user.create_rule_subscription_from_entries"), p);
        RuleSubscription s;
        s.id = QStringLiteral("sub-created-%1").arg(++created);
        s.name = name;
        s.defaultAction = action;
        s.source = RuleSubscriptionSource::userManaged;
        // Drops entries from the end to play a service that stored less than it was sent: 5
        // entries with storeFewer 2 leave 3. The digest and entryCount from touch() then describe
        // those 3.
        entries.insert(s.id, list.mid(0, list.size() - storeFewer));
        // Both the entries and the group must be in place before touch(), which looks them up by
        // id.
        subscriptions.append(s);
        RuleSubscription reply = touch(s.id);
        // Changes only the returned copy; the group in subscriptions keeps the URL that touch()
        // gave it.
        if (incompleteCreation)
            reply.twrbUrl = QStringLiteral("http://insecure.example/x.twrb");
        co_return reply;
    }

    QCoro::Task<void> removeRuleSubscription(QString id) override
    {
        Json p = Json::object();
        p["id"] = toJson(id);
        co_await enter(QStringLiteral("user.remove_rule_subscription"), p);
        // An unknown id is no error here, unlike in the fork and update operations. Blobs already
        // encoded for the group stay in blobs.
        subscriptions.removeIf([&](const RuleSubscription& s) { return s.id == id; });
        entries.remove(id);
    }

    QCoro::Task<Json> refreshRuleSubscriptions(QStringList ids) override
    {
        Json list = Json::array();
        for (const QString& id : ids)
            list.push_back(toJson(id));
        Json p = Json::object();
        p["ids"] = list;
        p["accept_twrb_versions"] = twrbVersions();
        co_await enter(QStringLiteral("user.refresh_rule_subscriptions"), p);
        // A reply of the test's own is returned as it is, without extraListFields or the groups.
        if (refreshReply)
            co_return refreshReply(ids);
        Json reply = extraListFields;
        Json subs = Json::array();
        // Lists all groups, not just the requested ids, which only show up in the recorded
        // parameters. was_updated comes from updatedOnRefresh alone; no content is changed.
        for (const RuleSubscription& s : subscriptions) {
            Json j = s.toJson();
            j["was_updated"] = updatedOnRefresh.contains(s.id);
            subs.push_back(j);
        }
        reply["subscriptions"] = subs;
        Json groups = Json::array();
        for (const Json& g : defaultGroupsJson)
            groups.push_back(g);
        reply["default_groups"] = groups;
        co_return reply;
    }

    QCoro::Task<RuleSubscription> forkRuleSubscription(QString id) override
    {
        Json p = Json::object();
        p["id"] = toJson(id);
        p["accept_twrb_versions"] = twrbVersions();
        co_await enter(QStringLiteral("user.fork_rule_subscription"), p);
        for (RuleSubscription& s : subscriptions) {
            if (s.id != id)
                continue;
            // The fork happens in place: the group keeps its id and becomes an editable,
            // user-managed one without a source URL.
            s.source = RuleSubscriptionSource::userManaged;
            s.url.clear();
            s.editable = true;
            s.copyable = false;
            s.forkedAt = 1700000500;
            RuleEntryList& kept = entries[id];
            // The max keeps the length from going below zero, which mid() would take as "up to the
            // end": 3 entries with forkFewer 5 leave none.
            kept = kept.mid(0, std::max<qsizetype>(0, kept.size() - forkFewer));
            co_return touch(id);
        }
        // Reached when no group has the id; the call has been recorded by then.
        throw RuleSubscriptionException(4204, QStringLiteral("subscription not found"));
    }

    QCoro::Task<RuleSubscription> forkDefaultRuleGroup(QString groupId) override
    {
        Json p = Json::object();
        p["group_id"] = toJson(groupId);
        p["accept_twrb_versions"] = twrbVersions();
        co_await enter(QStringLiteral("user.fork_default_rule_group"), p);
        if (forkDefaultReply)
            co_return forkDefaultReply(groupId);
        // A group without scripted entries gives an empty copy. The new group is added under
        // "fork-" plus the group id.
        RuleSubscription copy = addSubscription(QStringLiteral("fork-") + groupId, defaultGroupEntries.value(groupId));
        // Only the reply carries the group id as its name; the stored group is named after its own
        // id.
        copy.name = groupId;
        co_return copy;
    }

    QCoro::Task<Json> previewRuleEntries(QStringList hosts) override
    {
        Json list = Json::array();
        for (const QString& h : hosts)
            list.push_back(toJson(h));
        Json p = Json::object();
        p["entries"] = list;
        co_await enter(QStringLiteral("user.preview_rule_entries"), p);
        if (previewReply)
            co_return previewReply(hosts);
        // Without a script every host counts as accepted, whatever its text.
        Json accepted = Json::object();
        accepted["entry_count"] = hosts.size();
        accepted["accepted_count"] = hosts.size();
        co_return accepted;
    }

    QCoro::Task<RuleSubscriptionPreview> previewRuleSubscription(QString url) override
    {
        Json p = Json::object();
        p["url"] = toJson(url);
        p["accept_twrb_versions"] = twrbVersions();
        co_await enter(QStringLiteral("user.preview_rule_subscription"), p);
        Json reply = subscriptionPreviewReply ? subscriptionPreviewReply(url) : Json::object();
        if (!subscriptionPreviewReply) {
            // The counter moves only for default previews, giving pv-1, pv-2 and so on; a scripted
            // reply has to bring its own id.
            reply["preview_id"] = QStringLiteral("pv-%1").arg(++previews).toStdString();
            reply["format"] = "domain_list";
            reply["total_entries"] = 2;
            reply["action_breakdown"] = Json { { "direct", 0 }, { "proxy", 0 }, { "block", 0 }, { "unspecified", 2 } };
        }
        co_return RuleSubscriptionPreview::fromJson(reply);
    }

    QCoro::Task<RuleSubscription> addRuleSubscription(
        QString url, RuleSubscriptionAction defaultAction, QString name, std::optional<QString> previewId) override
    {
        Json p = Json::object();
        p["url"] = toJson(url);
        p["default_action"] = toJson(wireText(defaultAction));
        p["name"] = toJson(name);
        p["accept_twrb_versions"] = twrbVersions();
        // An empty preview id is treated like none and left out.
        if (previewId && !previewId->isEmpty())
            p["preview_id"] = toJson(*previewId);
        co_await enter(QStringLiteral("user.add_rule_subscription"), p);
        RuleSubscription s;
        // Shares its counter with createRuleSubscriptionFromEntries(), so numbers are not reused
        // between the two: sub-created-1 may be followed by sub-added-2.
        s.id = QStringLiteral("sub-added-%1").arg(++created);
        s.url = url;
        s.name = name;
        s.defaultAction = defaultAction;
        s.source = RuleSubscriptionSource::upstream;
        subscriptions.append(s);
        // Nothing is fetched from the URL; one fixed entry stands for its content.
        entries.insert(s.id, { RuleEntry(QStringLiteral("domain:added.example"), RuleEntryAction::proxy) });
        co_return touch(s.id);
    }

    QCoro::Task<RuleSubscription> updateRuleSubscription(QString id, std::optional<bool> enabled, std::optional<int> priority) override
    {
        Json p = Json::object();
        p["id"] = toJson(id);
        p["accept_twrb_versions"] = twrbVersions();
        if (enabled)
            p["enabled"] = *enabled;
        if (priority)
            p["priority"] = *priority;
        co_await enter(QStringLiteral("user.update_rule_subscription"), p);
        // Only the given fields change, and touch() is not called: the entries are the same, so
        // digest, size and updatedAt stay.
        for (RuleSubscription& s : subscriptions) {
            if (s.id != id)
                continue;
            if (enabled)
                s.enabled = *enabled;
            if (priority)
                s.priority = *priority;
            co_return RuleSubscription(s);
        }
        throw RuleSubscriptionException(4204, QStringLiteral("subscription not found"));
    }

    QCoro::Task<void> setDefaultRuleGroupEnabled(QString groupId, bool enabled) override
    {
        Json p = Json::object();
        p["group_id"] = toJson(groupId);
        p["enabled"] = enabled;
        // Has no effect on the model: defaultGroupsJson is left alone, so a later listing shows
        // whatever the test put there.
        co_await enter(QStringLiteral("user.set_default_rule_group_enabled"), p);
    }

    QCoro::Task<RuleEntryPage> listRuleEntries(
        QString id, std::optional<QString> cursor, std::optional<int> limit, std::optional<RuleEntryAction> action) override
    {
        Json p = Json::object();
        p["id"] = toJson(id);
        if (cursor && !cursor->isEmpty())
            p["cursor"] = toJson(*cursor);
        if (limit)
            p["limit"] = *limit;
        // The action only reaches the recorded parameters. The default paging below does not
        // filter by it, and pageReply is not given it.
        if (action)
            p["action"] = toJson(wireText(*action).toLower());
        co_await enter(QStringLiteral("user.list_rule_entries"), p);
        if (pageReply)
            co_return pageReply(id, cursor, limit);
        const RuleEntryList all = entries.value(id);
        // A cursor is the offset of the next entry written as a decimal number; text that is no
        // number reads as 0.
        const int start = cursor ? cursor->toInt() : 0;
        const int size = limit.value_or(defaultPageSize);
        RuleEntryPage page;
        page.entries = all.mid(start, size);
        page.total = int(all.size());
        // With 250 entries and a size of 100 the cursors are "100" and "200"; the third page holds
        // 50 entries and has no cursor, which ends the paging.
        if (start + size < all.size())
            page.nextCursor = QString::number(start + size);
        co_return page;
    }

    // ---- scripting
    // The next call of operation not yet scripted fails with error.
    template <typename E> void failNext(const QString& operation, E error)
    {
        // Each queued item is used up by one call, in order, so succeedNext() followed by
        // failNext() lets one call pass and fails the second.
        failures[operation].push_back(std::make_exception_ptr(std::move(error)));
    }
    // The next call of operation not yet scripted goes through.
    void succeedNext(const QString& operation) { failures[operation].push_back(nullptr); }
    // Adds up: calling it twice holds the next two calls, each needing its own release().
    void holdNext(const QString& operation) { holds[operation] += 1; }
    // Lets the oldest held call of operation go on.
    void release(const QString& operation)
    {
        // Does nothing when no call is waiting; it does not release a later call in advance.
        auto& gates = waiting[operation];
        if (gates.empty())
            return;
        Completer<void> gate = gates.front();
        // Taken off the queue before completing, so code that resumes from complete() finds the
        // queue already without it.
        gates.pop_front();
        gate.complete();
    }
    int count(const QString& operation) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.operation == operation ? 1 : 0;
        return n;
    }
    QList<Call> callsOf(const QString& operation) const
    {
        QList<Call> out;
        for (const Call& c : calls)
            if (c.operation == operation)
                out.append(c);
        return out;
    }
    // A group with a real digest over its entries.
    RuleSubscription addSubscription(const QString& id, const RuleEntryList& list, bool enabled = true)
    {
        // Changes the model directly, without enter(), so setting up a group leaves no trace in
        // calls and uses up no queued failure.
        RuleSubscription s;
        s.id = id;
        s.name = id;
        s.enabled = enabled;
        s.source = RuleSubscriptionSource::userManaged;
        subscriptions.append(s);
        entries.insert(id, list);
        return touch(id);
    }

    RuleSubscriptionList subscriptions;
    // Passed on unchanged as "default_groups" by the listing and the default refresh reply.
    QList<Json> defaultGroupsJson;
    Json extraListFields = Json::object();
    QHash<QString, RuleEntryList> entries;
    // Content blobs by their digest, for a test server to hand out.
    QHash<QString, QByteArray> blobs;
    std::function<Json(const QStringList&)> previewReply;
    // The reply object of a URL preview; none: a plain list of two entries under a fresh id.
    std::function<Json(const QString&)> subscriptionPreviewReply;
    int previews = 0;
    std::function<RuleEntryPage(const QString&, const std::optional<QString>&, const std::optional<int>&)> pageReply;
    // Refresh: the ids whose reply marks them as updated, or a reply of the test's own.
    QSet<QString> updatedOnRefresh;
    std::function<Json(const QStringList&)> refreshReply;
    // Fork: how many entries the copy loses; the entries of each default group's copy.
    int forkFewer = 0;
    QHash<QString, RuleEntryList> defaultGroupEntries;
    std::function<RuleSubscription(const QString&)> forkDefaultReply;
    int defaultPageSize = 100;
    int storeFewer = 0;
    bool incompleteCreation = false;
    QList<Call> calls;

private:
    static Json twrbVersions() { return Json::array({ 1, 2 }); }
    static Json listParams()
    {
        Json p = Json::object();
        p["accept_twrb_versions"] = twrbVersions();
        return p;
    }

    // The arguments are taken by value because the coroutine may be suspended for long after its
    // caller's own copies have changed.
    QCoro::Task<void> enter(QString operation, Json params)
    {
        // Recorded before any wait, so a test can see that a held call has arrived.
        calls.append(Call { operation, params });
        if (holds.value(operation) > 0) {
            // Used up before suspending; otherwise the next call of the operation would be held by
            // the same request.
            holds[operation] -= 1;
            Completer<void> gate;
            waiting[operation].push_back(gate);
            co_await gate.future();
        }
        // Looked up only after the wait, so a failure queued while the call is held still applies
        // to it. It also avoids keeping an iterator across the suspension, when other calls may
        // change the hash.
        auto queued = failures.find(operation);
        if (queued != failures.end() && !queued->empty()) {
            const std::exception_ptr error = queued->front();
            queued->pop_front();
            // A null entry comes from succeedNext() and lets the call through.
            if (error)
                std::rethrow_exception(error);
        }
    }

    // Stamps the group with the digest and size of its content blob, as the service does. The
    // blob lists each entry's host as written, by action, IP-looking hosts in the IP lists.
    RuleSubscription touch(const QString& id)
    {
        AirportRuleSnapshot content;
        // Version and fetch time are constants, so between two calls only the entries make the
        // content differ.
        content.version = QStringLiteral("v1");
        content.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (const RuleEntry& e : entries.value(id)) {
            const bool ip = !e.host.isEmpty() && (e.host[0].isDigit() || e.host.contains(QLatin1Char(':')));
            switch (e.action) {
            case RuleEntryAction::direct:
                (ip ? content.directIps : content.directDomains).append(e.host);
                break;
            case RuleEntryAction::proxy:
                (ip ? content.proxyIps : content.proxyDomains).append(e.host);
                break;
            case RuleEntryAction::block:
                (ip ? content.blockIps : content.blockDomains).append(e.host);
                break;
            }
        }
        const QByteArray body = encodeRuleBlob(content);
        // Older digests are kept, so a URL given out before a change still has its body here.
        blobs.insert(Crypto::hex(Crypto::sha256(body)), body);
        for (RuleSubscription& s : subscriptions) {
            if (s.id != id)
                continue;
            s.sha256 = Crypto::hex(Crypto::sha256(body));
            s.twrbUrl = QStringLiteral("https://blobs.example/") + s.sha256 + QStringLiteral(".twrb");
            s.entryCount = int(entries.value(id).size());
            s.sizeBytes = int(body.size());
            // Reset first, since the loop below adds to the counts and would otherwise build on
            // those of the previous call.
            s.actionBreakdown = RuleActionBreakdown {};
            for (const RuleEntry& e : entries.value(id))
                e.action == RuleEntryAction::block       ? ++s.actionBreakdown.block
                    : e.action == RuleEntryAction::proxy ? ++s.actionBreakdown.proxy
                                                         : ++s.actionBreakdown.direct;
            // Moves by one on each call, even when the entries and so the digest are unchanged.
            s.updatedAt += 1;
            return s;
        }
        // No group has this id: the caller gets a default-constructed one instead of an exception.
        return {};
    }

    // Per operation, one item for each coming call; null means that call succeeds.
    QHash<QString, std::deque<std::exception_ptr>> failures;
    QHash<QString, int> holds;
    QHash<QString, std::deque<Completer<void>>> waiting;
    int created = 0;
};
