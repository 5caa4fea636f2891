#pragma once

// The payment method rows of the checkout's payment dialog and the order history's chooser,
// and the list that loads them: a progress indicator while loading, the rows, or a line (the
// load failure or no methods) with a retry that loads again.

#include "app/plans/payment_method.h"
#include "app/runtime/future.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

// One method: the payment glyph, the name (the fallback name when empty; at most nameLines
// lines), a chevron mirrored right to left; a tap surface read out with the shown name.
QWidget* paymentMethodRow(const PaymentMethod& method, const QString& key, int nameLines, std::function<void()> onTap, QWidget* parent);
// The name a method row shows.
QString paymentMethodShownName(const QWidget* context, const PaymentMethod& method);

class PaymentMethodList : public QWidget {
    Q_OBJECT
public:
    using Loader = std::function<Future<QList<PaymentMethod>>()>;
    // Rows count from 1.
    using RowBuilder = std::function<QWidget*(const PaymentMethod&, int index, QWidget* parent)>;

    PaymentMethodList(Loader loader, RowBuilder rowBuilder, const QString& retryKey, QWidget* parent = nullptr);
    void reload();

private:
    void clear();

    Loader m_loader;
    RowBuilder m_rows;
    QString m_retryKey;
    QVBoxLayout* m_layout;
    int m_generation = 0;
};
