#pragma once

// What the invite and notice tests share: the query client as a script whose answers can be
// held back until released, counting every operation sent. Each operation answers with its
// first answer not used yet, or again with its last one.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

class ScriptedQuery {
public:
    struct Answer {
        Json data;
        std::exception_ptr error;
        bool used = false;
    };

    void reply(const QString& op, Json data) { m_answers[op].push_back(Answer { std::move(data), nullptr }); }
    void fail(const QString& op, const std::string& message = "connection reset")
    {
        m_answers[op].push_back(Answer { Json(), std::make_exception_ptr(std::runtime_error(message)) });
    }
    // The next answer to op waits for release().
    void holdNext(const QString& op) { m_holdNext << op; }
    void releaseAll()
    {
        std::deque<std::function<void()>> pending;
        pending.swap(m_pending);
        for (auto& release : pending)
            release();
    }
    int count(const QString& op) const { return int(sent.count(op)); }

    std::function<QCoro::Task<Json>(QString, Json)> function()
    {
        return [this](QString op, Json) { return run(std::move(op)); };
    }

    QStringList sent;

private:
    QCoro::Task<Json> run(QString op)
    {
        sent << op;
        auto& answers = m_answers[op];
        if (answers.empty())
            throw std::runtime_error("no scripted answer for " + op.toStdString());
        while (answers.size() > 1 && answers.front().used)
            answers.pop_front();
        answers.front().used = true;
        Answer answer = answers.front();
        if (m_holdNext.removeOne(op)) {
            Completer<void> gate;
            m_pending.push_back([gate]() mutable { gate.complete(); });
            co_await gate.future();
        }
        if (answer.error)
            std::rethrow_exception(answer.error);
        co_return answer.data;
    }

    QHash<QString, std::deque<Answer>> m_answers;
    QStringList m_holdNext;
    std::deque<std::function<void()>> m_pending;
};
