#pragma once

// How the user chooses the node to connect through: the current subscription's nodes with
// search, favourites first and latencies, and the smart connect, refresh and latency test
// actions. A bottom sheet below 960 of window width, a side panel on the right from 960.
// It keeps nothing of its own: it reads the home page's inputs and state and redraws when
// the page's picker revision or the shell's node list revision changes.

#include "app/nodes/server_node.h"

#include <QPointer>
#include <QWidget>

class AppTextField;
class HomePage;
class ModalRoute;
class NodeListView;
class QVBoxLayout;
class ThemedLabel;

class NodePicker : public QWidget {
    Q_OBJECT
public:
    enum class Form { sheet, sidePanel };

    // The form for a window of this width.
    static Form formForWindowWidth(int width) { return width < 960 ? Form::sheet : Form::sidePanel; }

    NodePicker(HomePage* page, Form form, QWidget* parent = nullptr);

    Form form() const { return m_form; }
    void setRoute(ModalRoute* route) { m_route = route; }
    QString subtitleText() const;
    AppTextField* searchField() const { return m_search; }
    NodeListView* list() const { return m_list; }

    // Whether the list shows the load error, the loading ring, the empty view or the nodes.
    enum class ListCase { loadError, loading, empty, nodes };
    ListCase listCase() const { return m_case; }

private:
    void rebuildHeader();
    void rebuildList();
    void choose(const ServerNode& node);
    void openMoreMenu(QWidget* anchor);
    QWidget* headerButtons();
    QWidget* actionsRow();
    QWidget* listBody();

    QPointer<HomePage> m_page;
    Form m_form;
    QPointer<ModalRoute> m_route;
    ThemedLabel* m_subtitle = nullptr;
    QWidget* m_headerActions = nullptr;
    QVBoxLayout* m_headerLayout = nullptr;
    QWidget* m_actionsRow = nullptr;
    AppTextField* m_search = nullptr;
    QVBoxLayout* m_listHolder = nullptr;
    QWidget* m_listBody = nullptr;
    NodeListView* m_list = nullptr;
    ListCase m_case = ListCase::nodes;
};
