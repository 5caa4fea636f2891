#include "app/pages/rules/dialogs/rule_file_picker.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>

namespace {

std::function<std::optional<QString>()>& testChooser()
{
    static std::function<std::optional<QString>()> chooser;
    return chooser;
}

} // namespace

QString ruleFileNameFilter()
{
    return QStringLiteral("Routing rules (*.txt *.list *.conf *.yaml *.yml)");
}

void setRuleFileChooserForTests(std::function<std::optional<QString>()> chooser)
{
    testChooser() = std::move(chooser);
}

Future<std::optional<QString>> pickRuleFile(const QWidget* context)
{
    if (testChooser())
        return Future<std::optional<QString>>::ready(testChooser()());
    QWidget* owner = context ? context->window() : nullptr;
    auto* dialog = new QFileDialog(owner);
    dialog->setObjectName(QStringLiteral("rule_file_picker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(ruleFileNameFilter());
    Completer<std::optional<QString>> done;
    // Whatever ends the dialog answers once: a chosen file, or nothing.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
        [done](const QString& path) mutable { done.complete(path.isEmpty() ? std::nullopt : std::optional<QString>(path)); });
    QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(), [done]() mutable { done.complete(std::nullopt); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [done]() mutable { done.complete(std::nullopt); });
    dialog->open();
    return done.future();
}
