#pragma once

// The keyboard's two answers in a dialog: Enter presses the dialog's accept action (its
// primary button), Escape its reject action (cancel) where the dialog cannot simply be
// dismissed. Controls carry their role as the property "dialogAction"; the modal route that
// shows the dialog looks them up when the key reaches it.
//
// Threads: main thread.

class QWidget;

enum class DialogActionRole { accept, reject };

void markDialogAction(QWidget* control, DialogActionRole role);

// The first control below root marked with role that is shown and enabled; nullptr if none.
QWidget* findDialogAction(const QWidget* root, DialogActionRole role);

// Presses control as a click would: a button is clicked; any other control through its
// invokable "bool activate()" (the kit's tap surfaces). False when it takes no press now.
bool pressDialogControl(QWidget* control);
