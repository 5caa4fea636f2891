#include "app/plans/screens/payment_method_row.h"

#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr char32_t kPaymentGlyph = 0xF265;
constexpr char32_t kChevron = 0xE09C;

} // namespace

QString paymentMethodShownName(const QWidget* context, const PaymentMethod& method)
{
    return method.name.isEmpty() ? AppLocalizations::of(context).paymentMethod() : method.name;
}

QWidget* paymentMethodRow(const PaymentMethod& method, const QString& key, int nameLines, std::function<void()> onTap, QWidget* parent)
{
    const QString shown = paymentMethodShownName(parent, method);
    auto* face = new RoundedBox();
    face->setRadius(12);
    face->setFill(role::of(&AppColors::surfaceRaised));
    face->setBorder(role::of(&AppColors::border));
    auto* layout = new QHBoxLayout(face);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(12);
    // The method's own icon is an address on the service's side; the generic glyph stands in.
    layout->addWidget(new IconView(kPaymentGlyph, 28, role::of(&AppColors::textSecondary), face));
    auto* name = new ThemedLabel(shown, role::of(&AppColors::textPrimary), 14, 600, face);
    name->setWordWrap(true);
    name->setMaximumHeight(nameLines * 20);
    layout->addWidget(name, 1);
    layout->addWidget(new IconView(kChevron, 20, role::of(&AppColors::textMuted), face));
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.semanticLabel = shown;
    options.cornerRadius = 12;
    options.minimumSize = 48;
    auto* row = new TapSurface(face, options, parent);
    row->setObjectName(key);
    return row;
}

PaymentMethodList::PaymentMethodList(Loader loader, RowBuilder rowBuilder, const QString& retryKey, QWidget* parent)
    : QWidget(parent)
    , m_loader(std::move(loader))
    , m_rows(std::move(rowBuilder))
    , m_retryKey(retryKey)
{
    setObjectName(QStringLiteral("payment_methods_list"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    reload();
}

void PaymentMethodList::clear()
{
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
}

void PaymentMethodList::reload()
{
    clear();
    auto* ring = new ProgressRing(role::of(&AppColors::accent), 2.5, this);
    ring->setFixedSize(24, 24);
    m_layout->addWidget(ring, 0, Qt::AlignHCenter);
    const int generation = ++m_generation;
    const Future<QList<PaymentMethod>> load = m_loader();
    QPointer<PaymentMethodList> self(this);
    load.onReady([self, load, generation] {
        if (!self || self->m_generation != generation)
            return;
        self->clear();
        const AppLocalizations& l = AppLocalizations::of(self);
        if (!load.hasError() && !load.result().isEmpty()) {
            int index = 0;
            for (const PaymentMethod& method : load.result())
                self->m_layout->addWidget(self->m_rows(method, ++index, self));
            return;
        }
        auto* line = new QWidget(self);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        auto* text = new ThemedLabel(
            load.hasError() ? l.paymentMethodsLoadFailed() : l.noPaymentMethods(), role::of(&AppColors::textSecondary), 13, 400, line);
        text->setObjectName(QStringLiteral("payment_methods_message"));
        text->setWordWrap(true);
        lineLayout->addWidget(text, 1);
        auto* retry = new QPushButton(l.retry(), line);
        retry->setObjectName(self->m_retryKey);
        retry->setFlat(true);
        QObject::connect(retry, &QPushButton::clicked, self, [self] {
            if (self)
                self->reload();
        });
        lineLayout->addWidget(retry);
        self->m_layout->addWidget(line);
    });
}
