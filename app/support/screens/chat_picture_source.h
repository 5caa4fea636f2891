#pragma once

// Where the chat page gets pictures and pasted text from: the system's picture file dialog
// and the clipboard. The page's tests give their own.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

class ChatPictureSource {
public:
    virtual ~ChatPictureSource() = default;

    // The chosen file's bytes; none when the user cancels; fails when the file cannot be read.
    // The dialog is not modal to the event loop: the answer comes later.
    virtual Future<std::optional<QByteArray>> pickImage(QWidget* parent) = 0;
    // The clipboard's picture as encoded bytes; none when it holds none.
    virtual std::optional<QByteArray> readClipboardImage() = 0;
    virtual QString readClipboardText() = 0;

    // The system's file dialog and clipboard.
    static std::unique_ptr<ChatPictureSource> system();
};
