#include "app/support/screens/chat_picture_source.h"

#include "app/shell/l10n/app_localizations.h"
#include "app/support/cs_chat_errors.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace {

class SystemPictureSource final : public ChatPictureSource {
public:
    // The dialog hands the file as it is; the send path bounds and shrinks it.
    Future<std::optional<QByteArray>> pickImage(QWidget* parent) override
    {
        const AppLocalizations& l = AppLocalizations::of(parent);
        auto* dialog = new QFileDialog(parent, l.csChatChoosePicture(), QString(),
            l.csChatPictureFilter() + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
        dialog->setObjectName(QStringLiteral("cs_chat_picture_dialog"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        Completer<std::optional<QByteArray>> chosen;
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& path) mutable {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                chosen.failWith(CsChatError(QStringLiteral("cs_picture_unreadable"), file.errorString()));
                return;
            }
            chosen.complete(file.readAll());
        });
        QObject::connect(dialog, &QDialog::finished, dialog, [chosen](int) mutable {
            if (!chosen.future().isReady())
                chosen.complete(std::nullopt);
        });
        dialog->open();
        return chosen.future();
    }

    std::optional<QByteArray> readClipboardImage() override
    {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (!data)
            return std::nullopt;
        // The encoded form as offered, so nothing is decoded and encoded twice.
        for (const char* type : { "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp" }) {
            if (data->hasFormat(QLatin1String(type))) {
                const QByteArray bytes = data->data(QLatin1String(type));
                if (!bytes.isEmpty())
                    return bytes;
            }
        }
        if (!data->hasImage())
            return std::nullopt;
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (image.isNull())
            return std::nullopt;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }

    QString readClipboardText() override { return QGuiApplication::clipboard()->text(); }
};

} // namespace

std::unique_ptr<ChatPictureSource> ChatPictureSource::system()
{
    return std::make_unique<SystemPictureSource>();
}
