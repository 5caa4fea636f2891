#include "app/shell/theme/app_style.h"

#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QStyleOption>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace {
// A tooltip label takes a text that looks like markup as rich text, and rich text loads <img>
// sources from local paths: such a text is shown escaped, so it reads as it was written.
QString literalToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// Shows a widget's tooltip itself, so it leaves after a fixed time on the application clock
// rather than Qt's length-dependent one.
class TooltipPresenter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const QString text = widget->toolTip();
        if (text.isEmpty())
            return false; // Qt hides any tooltip shown
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), literalToolTip(text), widget);
        padTipLabel();
        const quint64 shown = ++m_generation;
        m_hide.cancel();
        m_hide = Clock::instance().singleShot(AppStyle::kTooltipShown, this, [this, shown] {
            if (shown == m_generation)
                hideNow();
        });
        return true;
    }

private:
    // The label's own margin gives the vertical inset on every side; the rest of the
    // horizontal inset is added here.
    static void padTipLabel()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("qtooltip_label") || !w->isVisible())
                continue;
            const int extra = AppStyle::kTooltipInsetX - AppStyle::kTooltipInsetY;
            if (w->contentsMargins() != QMargins(extra, 0, extra, 0)) {
                w->setContentsMargins(extra, 0, extra, 0);
                w->resize(w->sizeHint());
            }
        }
    }

    // Qt's own hiding waits another 300 ms; the tip label is hidden at once instead.
    static void hideNow()
    {
        QToolTip::hideText();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
                w->hide();
    }

    quint64 m_generation = 0;
    TimerHandle m_hide;
};
} // namespace

AppStyle::AppStyle(const QString& baseKey)
    : QProxyStyle(baseKey)
{
}

void AppStyle::install()
{
    if (!qApp || qobject_cast<AppStyle*>(QApplication::style()))
        return;
    // A fresh base of the same kind: the style in use is deleted when it is replaced.
    QApplication::setStyle(new AppStyle(QApplication::style()->name()));
    qApp->installEventFilter(new TooltipPresenter(qApp));
}

void AppStyle::applyTooltipLook(const ColorScheme& scheme)
{
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, QColor::fromRgba(scheme.inverseSurface));
    palette.setColor(QPalette::ToolTipText, QColor::fromRgba(scheme.onInverseSurface));
    QToolTip::setPalette(palette);
    QToolTip::setFont(appFont(12, 500));
}

static QPainterPath tooltipShape(const QRect& rect)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), AppStyle::kTooltipRadius, AppStyle::kTooltipRadius);
    return path;
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    if (element == PE_PanelTipLabel) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->fillPath(tooltipShape(option->rect), option->palette.brush(QPalette::ToolTipBase));
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget, QStyleHintReturn* returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return kTooltipWakeUpMs;
    if (hint == SH_ScrollBar_Transient)
        return 0;
    if (hint == SH_ToolTip_Mask && option) {
        // The window itself is cut to the rounded shape.
        if (auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(returnData))
            mask->region = QRegion(tooltipShape(option->rect).toFillPolygon().toPolygon());
        return 1;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    if (metric == PM_TextCursorWidth)
        return 2;
    if (metric == PM_ToolTipLabelFrameWidth)
        return kTooltipInsetY - 1; // the label's margin is one more than this
    if (metric == PM_ScrollBarExtent)
        return kScrollBarExtent;
    if (metric == PM_ScrollBarSliderMin)
        return kScrollBarThumbMin;

    return QProxyStyle::pixelMetric(metric, option, widget);
}

namespace {

// The thumb along the whole bar: the bar has no arrow buttons.
QRect scrollBarThumb(const QStyleOptionSlider& bar)
{
    const bool horizontal = bar.orientation == Qt::Horizontal;
    const QRect groove = bar.rect;
    const int length = horizontal ? groove.width() : groove.height();
    const qint64 range = qint64(bar.maximum) - bar.minimum;
    int thumb = length;
    if (range > 0)
        thumb = int(qMax<qint64>(AppStyle::kScrollBarThumbMin, qint64(length) * bar.pageStep / (range + qMax(bar.pageStep, 1))));
    thumb = qMin(thumb, length);
    const int start = QStyle::sliderPositionFromValue(bar.minimum, bar.maximum, bar.sliderPosition, length - thumb, bar.upsideDown);
    return horizontal ? QRect(groove.x() + start, groove.y(), thumb, groove.height())
                      : QRect(groove.x(), groove.y() + start, groove.width(), thumb);
}

} // namespace

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub, const QWidget* widget) const
{
    const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
    if (!bar)
        return QProxyStyle::subControlRect(control, option, sub, widget);
    const QRect thumb = scrollBarThumb(*bar);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    switch (sub) {
    case SC_ScrollBarGroove:
        return bar->rect;
    case SC_ScrollBarSlider:
        return thumb;
    case SC_ScrollBarSubPage:
        return horizontal ? QRect(bar->rect.left(), bar->rect.top(), thumb.left() - bar->rect.left(), bar->rect.height())
                          : QRect(bar->rect.left(), bar->rect.top(), bar->rect.width(), thumb.top() - bar->rect.top());
    case SC_ScrollBarAddPage:
        return horizontal ? QRect(thumb.right() + 1, bar->rect.top(), bar->rect.right() - thumb.right(), bar->rect.height())
                          : QRect(bar->rect.left(), thumb.bottom() + 1, bar->rect.width(), bar->rect.bottom() - thumb.bottom());
    default:
        return QRect(); // no arrow buttons, no first or last buttons
    }
}

QStyle::SubControl AppStyle::hitTestComplexControl(
    ComplexControl control, const QStyleOptionComplex* option, const QPoint& position, const QWidget* widget) const
{
    const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
    if (!bar)
        return QProxyStyle::hitTestComplexControl(control, option, position, widget);
    for (SubControl sub : { SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage }) {
        if (subControlRect(control, option, sub, widget).contains(position))
            return sub;
    }
    return bar->rect.contains(position) ? SC_ScrollBarGroove : SC_None;
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const
{
    const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
    if (!bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    if (bar->maximum <= bar->minimum)
        return; // nothing to scroll: the track stays empty
    const AppColors colors = ThemeScope::instance().colors();
    const bool dragged = (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & State_Sunken);
    const bool hovered = (bar->state & State_MouseOver) != 0;
    const QRgb thumbColor = dragged ? colors.textSecondary : colorAtPercent(colors.textMuted, hovered ? 80 : 50);
    const QRectF thumb = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget)).adjusted(2, 2, -2, -2);
    const double radius = qMin(thumb.width(), thumb.height()) / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromRgba(thumbColor));
    painter->drawRoundedRect(thumb, radius, radius);
    painter->restore();
}
