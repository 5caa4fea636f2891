#include "app/shell/home/node_picker.h"

#include "app/shell/home/home_page.h"
#include "app/shell/home/node_list_order.h"
#include "app/shell/home/node_list_view.h"
#include "app/shell/home/retire_widget.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
// A painted strip: fill with a 1-px line at its bottom (the list header).
class HeaderStrip : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColors c = AppColors::of(this);
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(c.surface));
        p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(c.border));
    }
};

// The search box: raised fill, border at 72 %, an accent line of 1.5 while the field has focus.
class SearchBox : public RoundedBox {
public:
    SearchBox(AppTextField* field, QWidget* parent = nullptr)
        : RoundedBox(parent)
        , m_field(field)
    {
        setFill(role::of(&AppColors::surfaceRaised));
        setRadius(12);
        setFixedHeight(48);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 12, 0);
        row->setSpacing(0);
        auto* icon = new IconView(AppIcon::search, 20, role::of(&AppColors::textSecondary));
        icon->setFixedSize(44, 48);
        row->addWidget(icon);
        row->addWidget(field, 1);
        field->installEventFilter(this);
        applyFocus();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
            applyFocus();
        return RoundedBox::eventFilter(watched, event);
    }

private:
    void applyFocus()
    {
        if (m_field->hasFocus())
            setBorder(role::of(&AppColors::accent), 1.5);
        else
            setBorder(role::atPercent(&AppColors::border, 72), 1.0);
    }
    AppTextField* m_field;
};

QWidget* busyOrIcon(bool busy, char32_t icon, int size, ColorRole color)
{
    if (busy) {
        auto* ring = new ProgressRing(role::of(&AppColors::info), 1.8);
        ring->setFixedSize(18, 18);
        return ring;
    }
    return new IconView(icon, size, std::move(color));
}

// Wraps child in a widget carrying key (the keys the more button answers to as well).
QWidget* keyed(const QString& key, QWidget* child)
{
    auto* wrapper = new QWidget;
    wrapper->setObjectName(key);
    auto* layout = new QVBoxLayout(wrapper);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    return wrapper;
}
} // namespace

NodePicker::NodePicker(HomePage* page, Form form, QWidget* parent)
    : QWidget(parent)
    , m_page(page)
    , m_form(form)
{
    setObjectName(QStringLiteral("node_picker"));
    const bool sheet = m_form == Form::sheet;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new RoundedBox;
    panel->setObjectName(QStringLiteral("node_picker_sheet"));
    panel->setRadius(20);
    panel->setFill(role::of(&AppColors::background));
    panel->setBorder(role::of(&AppColors::border));
    outer->addWidget(panel);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    if (sheet) {
        column->addSpacing(10);
        auto* handle = new RoundedBox;
        handle->setObjectName(QStringLiteral("node_picker_drag_handle"));
        handle->setFixedSize(40, 4);
        handle->setRadius(2);
        handle->setFill(role::of(&AppColors::border));
        column->addWidget(handle, 0, Qt::AlignHCenter);
        column->addSpacing(8);
    }

    auto* listPanel = new RoundedBox;
    listPanel->setObjectName(QStringLiteral("node_list_panel"));
    listPanel->setRadius(18);
    listPanel->setFill(role::of(&AppColors::surface));
    listPanel->setBorder(role::of(&AppColors::border));
    column->addWidget(listPanel, 1);
    auto* listColumn = new QVBoxLayout(listPanel);
    listColumn->setContentsMargins(1, 1, 1, 1);
    listColumn->setSpacing(0);

    auto* header = new HeaderStrip;
    header->setObjectName(QStringLiteral("node_list_header"));
    m_headerLayout = new QVBoxLayout(header);
    m_headerLayout->setContentsMargins(sheet ? 14 : 18, sheet ? 12 : 16, sheet ? 14 : 18, 14);
    m_headerLayout->setSpacing(0);
    listColumn->addWidget(header);

    const AppLocalizations& t = AppLocalizations::of(this);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new ThemedLabel(t.selectNode(), role::of(&AppColors::textPrimary), 16, 700);
    title->setObjectName(QStringLiteral("node_picker_title"));
    titles->addWidget(title);
    m_subtitle = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 12);
    m_subtitle->setObjectName(QStringLiteral("node_picker_subtitle"));
    titles->addWidget(m_subtitle);
    titleRow->addLayout(titles, 1);
    if (!sheet) {
        m_headerActions = new QWidget;
        new QHBoxLayout(m_headerActions);
        m_headerActions->layout()->setContentsMargins(0, 0, 0, 0);
        titleRow->addWidget(m_headerActions);
    }
    // A visible way out beside the barrier and Escape.
    TapSurface::Options closing;
    closing.onTap = [this] {
        if (m_route)
            m_route->close();
    };
    closing.cornerRadius = 12;
    closing.minimumSize = 40;
    closing.semanticLabel = t.close();
    auto* closeButton = new TapSurface(new IconView(AppIcon::close, 20, role::of(&AppColors::textSecondary)), std::move(closing));
    closeButton->setObjectName(QStringLiteral("node_picker_close"));
    closeButton->setToolTip(t.close());
    closeButton->setFixedSize(40, 40);
    titleRow->addSpacing(4);
    titleRow->addWidget(closeButton, 0, Qt::AlignTop);
    m_headerLayout->addLayout(titleRow);
    m_headerLayout->addSpacing(10);

    m_search = new AppTextField;
    m_search->setObjectName(QStringLiteral("node_search_field"));
    m_search->setDecorated(false);
    m_search->setFrame(false);
    m_search->setPlaceholderText(t.searchNodesHint());
    m_search->setAccessibleName(t.searchNodesHint());
    m_search->setText(page ? page->searchText() : QString());
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_page)
            m_page->editSearchText(text);
    });
    m_headerLayout->addWidget(new SearchBox(m_search));

    auto* holder = new QWidget;
    m_listHolder = new QVBoxLayout(holder);
    m_listHolder->setContentsMargins(0, 0, 0, 0);
    listColumn->addWidget(holder, 1);

    if (page) {
        connect(page, &HomePage::pickerRevisionChanged, this, [this] {
            rebuildHeader();
            rebuildList();
        });
        connect(page, &HomePage::nodeListRevisionChanged, this, &NodePicker::rebuildList);
        connect(page, &HomePage::searchTextReset, this, [this](const QString& text) {
            if (m_search->text() != text)
                m_search->setText(text);
        });
    }
    rebuildHeader();
    rebuildList();
}

QString NodePicker::subtitleText() const
{
    if (!m_page)
        return QString();
    const AppLocalizations& t = AppLocalizations::of(this);
    const HomePageInputs& in = m_page->inputs();
    const QList<ServerNode> nodes = in.nodes.nodes.value_or(QList<ServerNode> {});
    if (in.nodes.refreshingNodes) {
        QString text = t.refreshNodes() + QStringLiteral("…");
        if (in.connection.connected)
            text += QStringLiteral(" · ") + t.connected();
        return text;
    }
    if (!in.nodes.nodeLoadFailed || !nodes.isEmpty() || in.subscription.planExpired())
        return t.nodesAvailable(int(nodes.size()));
    return t.nodesLoadFailed();
}

void NodePicker::rebuildHeader()
{
    if (!m_page)
        return;
    m_subtitle->setText(subtitleText());
    const HomePageInputs& in = m_page->inputs();
    const AppLocalizations& t = AppLocalizations::of(this);
    if (m_headerActions) {
        QLayout* row = m_headerActions->layout();
        while (QLayoutItem* item = row->takeAt(0)) {
            retireWidget(item->widget());
            delete item;
        }
        auto* refreshRow = static_cast<QHBoxLayout*>(row);
        refreshRow->addSpacing(8);
        TapSurface::Options refresh;
        refresh.onTap = [this] {
            if (m_page && m_page->inputs().actions.refreshNodes)
                m_page->inputs().actions.refreshNodes();
        };
        refresh.enabled = !in.nodes.refreshingNodes;
        refresh.cornerRadius = 12;
        refresh.minimumSize = 48;
        refresh.semanticLabel = t.refreshNodes();
        auto* refreshIcon = busyOrIcon(in.nodes.refreshingNodes, AppIcon::refresh, 20, role::of(&AppColors::textSecondary));
        auto* refreshButton = new TapSurface(refreshIcon, std::move(refresh));
        refreshButton->setObjectName(QStringLiteral("node_picker_action_refresh_nodes"));
        refreshButton->setToolTip(t.refreshNodes());
        refreshButton->setFixedSize(48, 48);
        refreshRow->addWidget(refreshButton);
        refreshRow->addSpacing(8);

        TapSurface::Options more;
        more.cornerRadius = 12;
        more.minimumSize = 48;
        more.semanticLabel = t.moreActions();
        auto* moreIcon = busyOrIcon(in.nodes.latencyTestRunning, AppIcon::more, 22, role::of(&AppColors::textSecondary));
        auto* moreButton = new TapSurface(moreIcon, std::move(more));
        moreButton->setOnTap([this, moreButton] { openMoreMenu(moreButton); });
        moreButton->setObjectName(QStringLiteral("node_action_more"));
        moreButton->setToolTip(t.moreActions());
        moreButton->setFixedSize(48, 48);
        refreshRow->addWidget(keyed(
            QStringLiteral("node_picker_action_smart_connect"), keyed(QStringLiteral("node_picker_action_test_latency"), moreButton)));
    }
    if (m_form == Form::sheet) {
        if (m_actionsRow) {
            m_headerLayout->removeWidget(m_actionsRow);
            retireWidget(m_actionsRow);
        }
        m_actionsRow = actionsRow();
        m_headerLayout->addWidget(m_actionsRow);
    }
}

QWidget* NodePicker::actionsRow()
{
    const HomePageInputs& in = m_page->inputs();
    const AppLocalizations& t = AppLocalizations::of(this);
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 10, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    column->addLayout(row);
    struct Tile {
        const char* key;
        char32_t icon;
        QString label;
        bool busy;
        std::function<void()> HomeActions::*action;
    };
    const Tile tiles[] = {
        { "node_picker_action_smart_connect", AppIcon::smartConnect, t.smartConnectLabel(), in.nodes.latencyTestRunning,
            &HomeActions::smartConnect },
        { "node_picker_action_refresh_nodes", AppIcon::refresh, t.refreshNodes(), in.nodes.refreshingNodes, &HomeActions::refreshNodes },
        { "node_picker_action_test_latency", AppIcon::latencyTest, t.testLatencyAction(), in.nodes.latencyTestRunning,
            &HomeActions::testLatency },
    };
    for (const Tile& tile : tiles) {
        auto* face = new RoundedBox;
        face->setFill(role::of(&AppColors::surfaceRaised));
        face->setBorder(role::of(&AppColors::border));
        face->setRadius(12);
        face->setFixedHeight(56);
        auto* inner = new QVBoxLayout(face);
        inner->setContentsMargins(6, 6, 6, 6);
        inner->setSpacing(3);
        inner->addWidget(busyOrIcon(tile.busy, tile.icon, 19, role::of(&AppColors::textSecondary)), 0, Qt::AlignHCenter);
        auto* label = new ThemedLabel(tile.label, role::of(&AppColors::textPrimary), 12, 500);
        label->setAlignment(Qt::AlignCenter);
        inner->addWidget(label);
        TapSurface::Options options;
        const auto action = tile.action;
        options.onTap = [this, action] {
            if (m_page && (m_page->inputs().actions.*action))
                (m_page->inputs().actions.*action)();
        };
        options.enabled = !tile.busy;
        options.cornerRadius = 12;
        options.semanticLabel = tile.label;
        auto* surface = new TapSurface(face, std::move(options));
        surface->setObjectName(QString::fromLatin1(tile.key));
        row->addWidget(surface, 1);
    }
    return box;
}

void NodePicker::openMoreMenu(QWidget* anchor)
{
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !m_page)
        return;
    const AppLocalizations& t = AppLocalizations::of(this);
    const bool running = m_page->inputs().nodes.latencyTestRunning;
    auto* menu = new RoundedBox;
    menu->setObjectName(QStringLiteral("node_picker_menu"));
    menu->setFill(role::of(&AppColors::surfaceRaised));
    menu->setBorder(role::of(&AppColors::border));
    menu->setRadius(12);
    auto* column = new QVBoxLayout(menu);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(0);
    QPointer<ModalRoute> route;
    struct Entry {
        const char* key;
        char32_t icon;
        ColorRole color;
        QString label;
        std::function<void()> HomeActions::*action;
    };
    const Entry entries[] = {
        { "node_picker_menu_smart_connect", AppIcon::smartConnect, role::of(&AppColors::info), t.smartConnectLabel(),
            &HomeActions::smartConnect },
        { "node_picker_menu_test_latency", AppIcon::latencyTest, role::of(&AppColors::textSecondary), t.testLatencyAction(),
            &HomeActions::testLatency },
    };
    auto* modal = new ModalRoute(menu, 0x00000000, true, [anchor = QPointer<QWidget>(anchor)](const QRect& area, QWidget* panel) {
        const QSize size = panel->sizeHint().expandedTo(QSize(200, 0));
        QPoint at = anchor ? anchor->mapTo(anchor->window(), QPoint(anchor->width() - size.width(), anchor->height())) : area.center();
        if (anchor && anchor->parentWidget()) {
            const QWidget* root = anchor->window();
            const QWidget* navigator = Navigator::of(anchor);
            if (navigator)
                at = navigator->mapFrom(root, at);
        }
        QRect r(at, size);
        r.moveRight(std::min(r.right(), area.right()));
        return r;
    });
    for (const Entry& entry : entries) {
        auto* line = new QWidget;
        line->setFixedHeight(48);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(12, 0, 16, 0);
        row->setSpacing(10);
        row->addWidget(new IconView(entry.icon, 19, entry.color));
        row->addWidget(new ThemedLabel(entry.label, role::of(&AppColors::textPrimary), 14), 1);
        TapSurface::Options options;
        const auto action = entry.action;
        QPointer<ModalRoute> guard(modal);
        options.onTap = [this, action, guard] {
            if (guard)
                guard->close();
            if (m_page && (m_page->inputs().actions.*action))
                (m_page->inputs().actions.*action)();
        };
        options.enabled = !running;
        options.cornerRadius = 8;
        options.semanticLabel = entry.label;
        auto* surface = new TapSurface(line, std::move(options));
        surface->setObjectName(QString::fromLatin1(entry.key));
        column->addWidget(surface);
    }
    navigator->pushModal(modal);
}

void NodePicker::choose(const ServerNode& node)
{
    if (m_page && m_page->inputs().actions.selectNode)
        m_page->inputs().actions.selectNode(node);
    if (m_route)
        m_route->close();
}

QWidget* NodePicker::listBody()
{
    const HomePageInputs& in = m_page->inputs();
    const AppLocalizations& t = AppLocalizations::of(this);
    const QList<ServerNode> nodes = in.nodes.nodes.value_or(QList<ServerNode> {});
    const bool expired = in.subscription.planExpired();
    m_list = nullptr;

    auto centred = [](QWidget* content) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        auto* holder = new QWidget;
        holder->setAutoFillBackground(false);
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addStretch(1);
        layout->addWidget(content, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        scroll->setWidget(holder);
        return scroll;
    };
    auto centredText = [](const QString& text, int size, QWidget* parent) {
        auto* label = new ThemedLabel(text, role::of(&AppColors::textSecondary), size, 400, parent);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        return label;
    };
    auto emptyView = [&](const QString& text) {
        m_case = ListCase::empty;
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("node_list_empty"));
        auto* column = new QVBoxLayout(content);
        column->setSpacing(12);
        column->addWidget(new IconView(AppIcon::noNodes, 48, role::atPercent(&AppColors::textSecondary, 72)), 0, Qt::AlignHCenter);
        column->addWidget(centredText(text, 14, content));
        return centred(content);
    };

    if (!in.nodes.refreshingNodes && nodes.isEmpty() && in.nodes.nodeLoadFailed && !expired) {
        m_case = ListCase::loadError;
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("node_list_error"));
        auto* column = new QVBoxLayout(content);
        column->setSpacing(0);
        column->addWidget(new IconView(AppIcon::loadFailed, 48, role::of(&AppColors::textSecondary)), 0, Qt::AlignHCenter);
        column->addSpacing(12);
        auto* headline = new ThemedLabel(t.nodesLoadFailed(), role::of(&AppColors::textPrimary), 14, 500);
        headline->setAlignment(Qt::AlignCenter);
        column->addWidget(headline);
        const QString message = in.nodes.nodeLoadError.value_or(QString()).trimmed();
        if (!message.isEmpty()) {
            column->addSpacing(8);
            auto* detail = centredText(message, 14, content);
            detail->setObjectName(QStringLiteral("node_load_error_message"));
            column->addWidget(detail);
        }
        const QString traceId = in.nodes.nodeLoadTraceId.value_or(QString());
        if (!traceId.isEmpty()) {
            column->addSpacing(8);
            auto* trace = centredText(QStringLiteral("Trace ID: ") + traceId, 12, content);
            trace->setObjectName(QStringLiteral("node_load_trace_id"));
            trace->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(trace);
        }
        column->addSpacing(16);
        auto* face = new RoundedBox;
        face->setFill(role::of(&AppColors::surfaceRaised));
        face->setBorder(role::of(&AppColors::border));
        face->setRadius(12);
        auto* row = new QHBoxLayout(face);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(8);
        row->addWidget(new IconView(AppIcon::refresh, 18, role::of(&AppColors::textPrimary)));
        row->addWidget(new ThemedLabel(t.retry(), role::of(&AppColors::textPrimary), 14, 600));
        TapSurface::Options options;
        options.onTap = [this] {
            if (m_page && m_page->inputs().actions.refreshNodes)
                m_page->inputs().actions.refreshNodes();
        };
        options.cornerRadius = 12;
        options.semanticLabel = t.retry();
        auto* retry = new TapSurface(face, std::move(options));
        retry->setObjectName(QStringLiteral("node_load_retry"));
        column->addWidget(retry, 0, Qt::AlignHCenter);
        return centred(content);
    }
    if (in.nodes.refreshingNodes && nodes.isEmpty()) {
        m_case = ListCase::loading;
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 2.0);
        ring->setObjectName(QStringLiteral("node_list_loading"));
        ring->setFixedSize(32, 32);
        return centred(ring);
    }
    if (nodes.isEmpty())
        return emptyView(expired ? t.failSubscriptionExpired() : t.noServersAvailable());

    const QString query = in.nodes.searchQuery;
    const QList<ServerNode> shown = pickerNodes(nodes, query, in.nodes.favoriteNodeNames);
    if (shown.isEmpty())
        return emptyView(query.trimmed().isEmpty() ? t.noServersAvailable() : t.noServersMatch());

    m_case = ListCase::nodes;
    NodeListView::Setup setup;
    setup.grid = m_form == Form::sidePanel;
    setup.narrowWindow = windowWidthOf(m_page) < 600;
    setup.selectedNode = in.nodes.selectedNode;
    setup.onSelect = [this](const ServerNode& node) { choose(node); };
    setup.onToggleFavorite = [this](const QString& name) {
        if (m_page && m_page->inputs().actions.toggleFavorite)
            m_page->inputs().actions.toggleFavorite(name);
    };
    setup.favoriteNames = in.nodes.favoriteNodeNames;
    setup.trafficRate = m_page->neighbours().trafficRate;
    setup.latencyFactor = m_page->neighbours().latencyFactor;
    // The list panel's fill, and its corners of 18 with the border's smoothed edge.
    setup.background = role::of(&AppColors::surface);
    setup.bottomCornerRadius = 19;
    m_list = new NodeListView(shown, std::move(setup));
    const QPointer<HomePage> page = m_page;
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [page](int value) {
        if (page)
            page->setListScrollPosition(value);
    });
    return m_list;
}

void NodePicker::rebuildList()
{
    if (!m_page)
        return;
    if (m_listBody) {
        m_listHolder->removeWidget(m_listBody);
        retireWidget(m_listBody);
    }
    m_listBody = listBody();
    m_listHolder->addWidget(m_listBody);
    if (m_list)
        m_list->restoreScrollPosition(m_page->listScrollPosition());
}
