/*
 * Keeps the last four texts of each node field and the last four option maps offered on a thread,
 * so that equal values can share one copy. The first pool built on a thread registers itself in a
 * thread-local pointer and clears it when destroyed; lookups compare one by one, and new values
 * overwrite the oldest slot. identicalJson() decides whether two maps may be shared, and
 * dropSpareCapacity() trims unused room.
 */
#include "app/nodes/node_field_pool.h"

#include <bit>
#include <cstdint>

namespace {

thread_local NodeFieldPool* t_pool = nullptr;

} // namespace

NodeFieldPool::NodeFieldPool()
{
    if (!t_pool) {
        t_pool = this;
        m_active = true;
    }
}

NodeFieldPool::~NodeFieldPool()
{
    // A nested pool was never registered, so its end must leave the outer pool in place.
    if (m_active)
        t_pool = nullptr;
}

NodeFieldPool* NodeFieldPool::current()
{
    return t_pool;
}

QString NodeFieldPool::text(Field field, QString text)
{
    if (text.isEmpty())
        return text;
    const auto slot = size_t(field);
    for (const QString& recent : m_texts[slot]) {
        if (recent == text)
            return recent;
    }
    // The slots form a ring: 0, 1, 2, 3, then 0 again. A hit above does not move its slot, so a
    // much used text is overwritten in its turn too.
    m_texts[slot][m_nextText[slot]] = text;
    m_nextText[slot] = (m_nextText[slot] + 1) % kRecent;
    return text;
}

QExplicitlySharedDataPointer<const ServerNode::Data> NodeFieldPool::sameOptions(const Json& options) const
{
    for (const auto& recent : m_options) {
        if (recent && identicalJson(recent->ownOptions, options))
            return recent;
    }
    return {};
}

void NodeFieldPool::offerOptions(QExplicitlySharedDataPointer<const ServerNode::Data> data)
{
    m_options[m_nextOptions] = std::move(data);
    m_nextOptions = (m_nextOptions + 1) % kRecent;
}

bool identicalJson(const Json& a, const Json& b)
{
    // The types are compared first, because == alone holds the integer 1 and the float 1.0 equal.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        const auto& left = a.get_ref<const Json::object_t&>();
        const auto& right = b.get_ref<const Json::object_t&>();
        if (left.size() != right.size())
            return false;
        for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
            if (l->first != r->first || !identicalJson(l->second, r->second))
                return false;
        }
        return true;
    }
    case Json::value_t::array: {
        const auto& left = a.get_ref<const Json::array_t&>();
        const auto& right = b.get_ref<const Json::array_t&>();
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i) {
            if (!identicalJson(left[i], right[i]))
                return false;
        }
        return true;
    }
    case Json::value_t::number_float:
        // 0.0 and -0.0 print differently; a NaN is never shared.
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>()) && a == b;
    default:
        return a == b;
    }
}

void dropSpareCapacity(Json& value)
{
    if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        if (members.capacity() > members.size())
            members.shrink_to_fit();
        for (auto& member : members)
            dropSpareCapacity(member.second);
    } else if (value.is_array()) {
        auto& elements = value.get_ref<Json::array_t&>();
        if (elements.capacity() > elements.size())
            elements.shrink_to_fit();
        for (Json& element : elements)
            dropSpareCapacity(element);
    }
}
