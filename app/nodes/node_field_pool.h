#pragma once

// The values the nodes of one parse share instead of each holding its own copy: a
// subscription repeats its cipher, transport, user key and often its server from node to
// node, and its share links often carry the same option map. While a pool is active on a
// thread, a node built there takes a field's text, and its option map, from one of the last
// few nodes that had an equal one. Only a few recent values are kept and compared, so a
// subscription whose values never repeat costs a few failed comparisons a node, not a table
// of everything it holds. The pool lives for one parse; what it handed out lives on in the
// nodes only.
//
// Two option maps are the same here only when nothing could tell them apart: the same keys
// in the same order, values of the same JSON types, doubles bit for bit.
//
// Threads: a pool belongs to the thread that made it. What it hands out is implicitly shared
// and never changed again, so nodes holding it may travel.

#include "app/nodes/server_node.h"
#include "app/runtime/json.h"

#include <QString>

#include <array>

class NodeFieldPool {
public:
    // The node fields whose texts are shared.
    enum class Field { server, uuid, alterId, network, security };

    // Becomes the thread's pool, unless one is active already: then that one goes on serving.
    NodeFieldPool();
    ~NodeFieldPool();
    NodeFieldPool(const NodeFieldPool&) = delete;
    NodeFieldPool& operator=(const NodeFieldPool&) = delete;

    // The pool active on the calling thread, or nullptr.
    static NodeFieldPool* current();

    // An equal text of the same field from a recent node, or text itself from now on.
    QString text(Field field, QString text);
    // A recent node's data whose option map is identical to options, or none.
    QExplicitlySharedDataPointer<const ServerNode::Data> sameOptions(const Json& options) const;
    // Offers the option map of data (its own) to the nodes that follow.
    void offerOptions(QExplicitlySharedDataPointer<const ServerNode::Data> data);

private:
    static constexpr size_t kRecent = 4;
    static constexpr size_t kFields = 5;

    bool m_active = false;
    std::array<std::array<QString, kRecent>, kFields> m_texts;
    std::array<size_t, kFields> m_nextText {};
    std::array<QExplicitlySharedDataPointer<const ServerNode::Data>, kRecent> m_options;
    size_t m_nextOptions = 0;
};

// Whether a and b are the same JSON in every way their readers and writers could see.
bool identicalJson(const Json& a, const Json& b);

// Drops the spare capacity of value's objects and arrays, at every level: a parsed map keeps
// up to as much again in room to grow.
void dropSpareCapacity(Json& value);
