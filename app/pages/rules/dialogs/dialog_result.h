#pragma once

// A kit dialog whose content reports a typed answer: the answer when the content gave one,
// nothing when it gave none or the dialog was dismissed by a tap outside.

#include "app/runtime/future.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/modal_route.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

template <typename T>
Future<std::optional<T>> showDialogForResult(
    const QWidget* context, const std::function<QWidget*(std::function<void(std::optional<T>)>)>& make)
{
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto answer = std::make_shared<std::optional<T>>();
    QWidget* content = make([route, answer](std::optional<T> value) {
        *answer = std::move(value);
        if (*route)
            (*route)->close(true);
    });
    ShownDialog shown = showAppDialog(context, content);
    *route = shown.route;
    Completer<std::optional<T>> done;
    shown.result.onReady(
        [result = shown.result, answer, done]() mutable { done.complete(result.result().isValid() ? *answer : std::nullopt); });
    return done.future();
}
