#include "app/egress/screens/chain_proxy_dialog.h"

#include "app/egress/own_sources/user_subscription_service.h"
#include "app/presenters/chain_proxy_dialog_state.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/color_math.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The chain-safe and the other rows' leading icons, the selected row's mark.
constexpr char32_t kSafeNodeIcon = AppIcon::node;
constexpr char32_t kUnsafeNodeIcon = AppIcon::ruleModeUnavailable;
constexpr char32_t kImportIcon = AppIcon::download;

QLocale dialogLocale()
{
    return LocaleController::instance().locale();
}

const AppLocalizations& chainProxyDialogTexts()
{
    return AppLocalizations::of(nullptr);
}

ChainProxyDialogState::Texts stateTexts()
{
    const AppLocalizations& t = chainProxyDialogTexts();
    ChainProxyDialogState::Texts out;
    out.unsupportedCore = t.chainDialogUnsupportedCore();
    out.loadFailed = t.chainDialogLoadFailed();
    out.noNodesReturned = t.chainDialogNoNodesReturned();
    out.refreshFailed = t.chainDialogRefreshFailed();
    out.invalidImport = t.chainDialogInvalidImport();
    out.importFailed = t.chainDialogImportFailed();
    out.selectFailed = t.chainDialogSelectFailed();
    out.disableFailed = t.chainDialogDisableFailed();
    out.udpNodeReason = t.chainDialogUdpNodeReason();
    out.unadvertisedReason = t.chainDialogUnadvertisedReason();
    return out;
}

ThemedLabel* wrapped(const QString& text, ColorRole color, int size, int weight, QWidget* parent, const QString& key = QString())
{
    auto* label = new ThemedLabel(text, std::move(color), size, weight, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (!key.isEmpty())
        label->setObjectName(key);
    return label;
}

// A flat button of an icon and a label in the accent colour.
TapSurface* textButton(char32_t icon, const QString& label, const QString& key, std::function<void()> onTap, QWidget* parent)
{
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    row->addWidget(new IconView(icon, 18, role::of(&AppColors::accent), box));
    row->addWidget(new ThemedLabel(label, role::of(&AppColors::accent), 14, 600, box));
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.semanticLabel = label;
    options.cornerRadius = 8;
    options.minimumSize = 36;
    auto* button = new TapSurface(box, options, parent);
    button->setObjectName(key);
    return button;
}

} // namespace

QSize ChainProxyDialog::contentSizeFor(QSize available)
{
    return QSize(std::clamp(available.width() - 96, 160, 560), std::clamp(available.height() - 176, 260, 560));
}

int ChainProxyDialog::listHeightFor(int contentHeight)
{
    return std::clamp(int(contentHeight * 0.46), 160, 280);
}

Future<bool> ChainProxyDialog::open(QWidget* page, UserSubscriptionService& service, const OutboundChainCapability& capability)
{
    Navigator* navigator = Navigator::of(page);
    const QSize content = contentSizeFor(navigator ? navigator->size() : QSize(800, 600));
    auto* dialog = new ChainProxyDialog(service, capability, content, page);
    // The frame's own cap is narrower than the widest content area.
    const Future<QVariant> closed = SettingsDialog::show(page, dialog, content.width());
    if (QWidget* frame = dialog->parentWidget())
        frame->setMaximumWidth(content.width() + 48);
    const QPointer<ChainProxyDialog> shown(dialog);
    spawn(dialog->state().start(), QStringLiteral("chain proxy dialog load"));
    Completer<bool> changed;
    // A dismissal reads as false; whatever still runs then leaves the dialog alone.
    closed.onReady([closed, changed, shown]() mutable {
        if (shown)
            shown->state().close();
        changed.complete(closed.result().toBool());
    });
    return changed.future();
}

ChainProxyDialog::ChainProxyDialog(
    UserSubscriptionService& service, OutboundChainCapability capability, QSize contentSize, QWidget* page, QWidget* parent)
    : SettingsDialog(parent)
    , m_contentSize(contentSize)
{
    setObjectName(QStringLiteral("chain_proxy_dialog"));
    Q_UNUSED(page);
    setLayoutDirection(layoutDirectionFor(dialogLocale()));
    const AppLocalizations& t = chainProxyDialogTexts();
    const QString traceLabel = traceIdLabel(dialogLocale());
    m_state = new ChainProxyDialogState(
        service, std::move(capability), stateTexts(),
        [traceLabel](const std::exception_ptr& error, const QString& scenario, const QString& message) {
            return withTraceId(error, scenario, message, traceLabel);
        },
        nullptr, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1. Title and refresh.
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(settingsDialogTitle(t.chainDialogTitle(), this), 1);
    m_refresh = textButton(
        AppIcon::refresh, t.chainDialogRefresh(), QStringLiteral("chain_proxy_refresh"),
        [this] { spawn(m_state->refresh(), QStringLiteral("chain proxy refresh")); }, this);
    titleRow->addWidget(m_refresh, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    // 2. The scrolling content.
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("chain_proxy_scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFixedSize(contentSize);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    m_scroll->setWidget(content);
    content->setAutoFillBackground(false); // after setWidget, which turns it on
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 4, 0);
    inner->setSpacing(10);
    inner->addWidget(wrapped(t.chainDialogExplanation(), role::of(&AppColors::textSecondary), 13, 400, content));
    m_unverified = wrapped(
        t.chainDialogUnverified(), role::of(&AppColors::danger), 13, 600, content, QStringLiteral("chain_proxy_intent_unverified"));
    inner->addWidget(m_unverified);

    auto* controls = new QWidget(content);
    controls->setObjectName(QStringLiteral("chain_proxy_import_controls"));
    m_importBeside = contentSize.width() >= kImportRowFrom;
    auto* controlsLayout = new QBoxLayout(m_importBeside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, controls);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    controlsLayout->setSpacing(10);
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(4);
    fieldColumn->addWidget(new ThemedLabel(t.chainDialogImportLabel(), role::of(&AppColors::textSecondary), 12, 600, controls));
    m_field = new AppTextField(controls);
    m_field->setObjectName(QStringLiteral("chain_proxy_import_field"));
    m_field->setPlaceholderText(t.chainDialogImportHint());
    m_field->setAccessibleName(t.chainDialogImportLabel());
    fieldColumn->addWidget(m_field);
    controlsLayout->addLayout(fieldColumn, 1);
    auto* importBox = new RoundedBox;
    importBox->setRadius(12);
    importBox->setFill(role::of(&AppColors::accent));
    auto* importRow = new QHBoxLayout(importBox);
    importRow->setContentsMargins(14, 10, 16, 10);
    importRow->setSpacing(6);
    m_importIcon = new IconView(kImportIcon, 18, role::fixed(0xFFFFFFFF), importBox);
    m_importRing = new ProgressRing(role::fixed(0xFFFFFFFF), 2.0, importBox);
    m_importRing->setFixedSize(16, 16);
    m_importRing->hide();
    importRow->addWidget(m_importIcon);
    importRow->addWidget(m_importRing);
    importRow->addWidget(new ThemedLabel(t.chainDialogImport(), role::fixed(0xFFFFFFFF), 14, 700, importBox));
    TapSurface::Options importOptions;
    importOptions.onTap = [this] { spawn(m_state->importText(m_field->text()), QStringLiteral("chain proxy import")); };
    importOptions.semanticLabel = t.chainDialogImport();
    importOptions.cornerRadius = 12;
    importOptions.minimumSize = 40;
    importOptions.inkFeedback = false;
    m_import = new TapSurface(importBox, importOptions, controls);
    m_import->setObjectName(QStringLiteral("chain_proxy_import"));
    controlsLayout->addWidget(m_import, 0, m_importBeside ? Qt::AlignBottom : Qt::AlignTrailing);
    inner->addWidget(controls);
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (!m_state->importing())
            spawn(m_state->importText(m_field->text()), QStringLiteral("chain proxy import"));
    });

    m_error = wrapped(QString(), role::of(&AppColors::danger), 13, 400, content, QStringLiteral("chain_proxy_error"));
    inner->addWidget(m_error);
    inner->addWidget(new ThemedLabel(t.chainDialogChooseExit(), role::of(&AppColors::textPrimary), 14, 700, content));
    m_body = new QWidget(content);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(6);
    inner->addWidget(m_body);
    inner->addStretch(1);
    column->addWidget(m_scroll);

    // 3. Actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    m_disable = new DialogActionButton(
        t.chainDialogDisable(), [this] { spawn(m_state->disable(), QStringLiteral("chain proxy disable")); }, false, true, this);
    m_disable->setObjectName(QStringLiteral("chain_proxy_disable"));
    auto* cancel = new DialogActionButton(
        t.chainDialogCancel(), [this] { m_state->cancel(); }, false, false, this);
    cancel->setObjectName(QStringLiteral("chain_proxy_cancel"));
    actions->addWidget(m_disable);
    actions->addWidget(cancel);
    column->addLayout(actions);

    connect(m_state, &ChainProxyDialogState::stateChanged, this, [this] {
        updateControls();
        rebuildBody();
    });
    connect(m_state, &ChainProxyDialogState::importSucceeded, this, [this] { m_field->clear(); });
    connect(m_state, &ChainProxyDialogState::closeRequested, this, [this](bool changed) { finish(changed); });
    updateControls();
    rebuildBody();
}

void ChainProxyDialog::updateControls()
{
    m_refresh->setSurfaceEnabled(!m_state->busy());
    m_unverified->setVisible(m_state->unverified());
    m_import->setSurfaceEnabled(!m_state->importing());
    m_importIcon->setVisible(!m_state->importing());
    m_importRing->setVisible(m_state->importing());
    const std::optional<QString>& error = m_state->errorText();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    m_disable->setVisible(m_state->disableOffered());
}

void ChainProxyDialog::rebuildBody()
{
    const int scrolled = m_list ? m_list->verticalScrollBar()->value() : 0;
    while (QLayoutItem* item = m_bodyLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Later: a tap on one of its rows may be running.
            w->hide();
            w->setObjectName(QString());
            for (QObject* child : w->findChildren<QObject*>())
                child->setObjectName(QString());
            w->deleteLater();
        }
        delete item;
    }
    m_list = nullptr;
    const AppLocalizations& t = chainProxyDialogTexts();
    if (m_state->busy()) {
        auto* area = new QWidget(m_body);
        area->setObjectName(QStringLiteral("chain_proxy_busy"));
        area->setFixedHeight(160);
        auto* centre = new QVBoxLayout(area);
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, area);
        ring->setFixedSize(28, 28);
        centre->addWidget(ring, 0, Qt::AlignCenter);
        m_bodyLayout->addWidget(area);
        return;
    }
    const int count = m_state->rowCount();
    if (count == 0) {
        auto* empty = new RoundedBox(m_body);
        empty->setObjectName(QStringLiteral("chain_proxy_empty_state"));
        empty->setRadius(12);
        empty->setBorder(role::of(&AppColors::border));
        auto* row = new QHBoxLayout(empty);
        row->setContentsMargins(14, 18, 14, 18);
        row->setSpacing(10);
        row->addWidget(new IconView(AppIcon::inbox, 22, role::of(&AppColors::textMuted), empty));
        row->addWidget(new ThemedLabel(t.chainDialogEmpty(), role::of(&AppColors::textSecondary), 13, 500, empty), 1);
        m_bodyLayout->addWidget(empty);
        return;
    }
    auto* counted = new ThemedLabel(t.chainDialogNodeCount(count), role::of(&AppColors::textPrimary), 13, 600, m_body);
    counted->setObjectName(QStringLiteral("chain_proxy_node_count"));
    m_bodyLayout->addWidget(counted);
    m_bodyLayout->addWidget(
        wrapped(t.chainDialogScrollHint(), role::of(&AppColors::textMuted), 12, 400, m_body, QStringLiteral("chain_proxy_scroll_hint")));
    auto* frame = new RoundedBox(m_body);
    frame->setRadius(12);
    frame->setBorder(role::of(&AppColors::border));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(1, 1, 1, 1);
    m_list = new QScrollArea(frame);
    m_list->setObjectName(QStringLiteral("chain_proxy_node_list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->verticalScrollBar()->setObjectName(QStringLiteral("chain_proxy_node_scrollbar"));
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setFixedHeight(listHeightFor(m_contentSize.height()));
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            auto* divider = new RoundedBox(rows);
            divider->setFill(role::of(&AppColors::border));
            divider->setFixedHeight(1);
            rowsLayout->addWidget(divider);
        }
        rowsLayout->addWidget(buildRow(i));
    }
    rowsLayout->addStretch(1);
    m_list->setWidget(rows);
    rows->setAutoFillBackground(false);
    frameLayout->addWidget(m_list);
    m_bodyLayout->addWidget(frame);
    m_list->verticalScrollBar()->setValue(scrolled);
}

QWidget* ChainProxyDialog::buildRow(int index)
{
    const QModelIndex at = m_state->index(index);
    const bool safe = at.data(ChainProxyDialogState::chainSafeRole).toBool();
    const bool selected = at.data(ChainProxyDialogState::selectedRole).toBool();
    const QString name = at.data(ChainProxyDialogState::nameRole).toString();
    const QString second = at.data(ChainProxyDialogState::secondLineRole).toString();
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    row->addWidget(new IconView(safe ? kSafeNodeIcon : kUnsafeNodeIcon, 20,
                       safe ? role::of(&AppColors::accent) : role::of(&AppColors::textMuted), box),
        0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* title = new ThemedLabel(name, role::of(&AppColors::textPrimary), 14, selected ? 700 : 500, box);
    title->setTextFormat(Qt::PlainText);
    lines->addWidget(title);
    lines->addWidget(wrapped(second, role::of(&AppColors::textSecondary), 12, 400, box));
    row->addLayout(lines, 1);
    auto* trailing = new IconView(selected ? AppIcon::checkCircle : AppIcon::chevronRight, 20,
        selected ? role::of(&AppColors::accent) : role::of(&AppColors::textMuted), box);
    trailing->setObjectName(selected ? QStringLiteral("chain_proxy_row_selected") : QString());
    row->addWidget(trailing, 0, Qt::AlignVCenter);
    TapSurface::Options options;
    options.enabled = safe;
    options.onTap = [this, index] { spawn(m_state->select(index), QStringLiteral("chain proxy select")); };
    options.semanticLabel = name + QStringLiteral(". ") + second;
    options.cornerRadius = 0;
    auto* surface = new TapSurface(box, options);
    surface->setObjectName(QStringLiteral("chain_proxy_row_") + QString::number(index));
    surface->setProperty("selected", selected);
    return surface;
}
