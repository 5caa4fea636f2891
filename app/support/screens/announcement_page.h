#pragma once

// The Announcements tab: a spinner while nothing is shown yet, the error panel when the first
// load fails, the notices as cards under the page title, or the empty panel. The list is the
// AnnouncementListModel's, shown by a NoticeListView; its pictures come through the page's one
// NoticeImageLoader. Pull-to-refresh is the refresh button beside the title: it asks the
// service again and keeps the cards shown meanwhile, with a spinner beside the button.
//
// Keys: "announcement_error_state" with "announcement_retry_button", "announcement_empty_state"
// with "announcement_refresh_button", "announcement_title", "announcement_list_refresh_button",
// "announcement_refreshing", "announcement_list" (its rows keyed "announcement_notice_1", ...).
//
// Threads: main thread.

#include <QPointer>
#include <QWidget>

class AnnouncementListModel;
class NoticeImageLoader;
class NoticeListView;
class NoticeStore;
class ProgressRing;
class QLabel;
class QPushButton;
class QSpacerItem;
class QStackedLayout;
class QVBoxLayout;
class SessionCache;

class AnnouncementPage : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        NoticeStore* store = nullptr; // nullptr: the process's
        SessionCache* cache = nullptr; // nullptr: the process's
        NoticeImageLoader* images = nullptr; // nullptr: the page's own
    };

    explicit AnnouncementPage(Dependencies deps, QWidget* parent = nullptr);

    AnnouncementListModel* model() const { return m_model; }
    NoticeListView* list() const { return m_list; }
    void load();
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showState();
    void showBusy();
    void applyWidth();

    AnnouncementListModel* m_model;
    NoticeImageLoader* m_images;
    QStackedLayout* m_stack;
    QWidget* m_spinner;
    QWidget* m_listPage;
    QVBoxLayout* m_listColumn;
    QWidget* m_header;
    QLabel* m_title;
    QSpacerItem* m_titleGap;
    ProgressRing* m_refreshing;
    QPushButton* m_refreshButton;
    NoticeListView* m_list;
    QPointer<QWidget> m_statePanel;
    int m_shownState = -1;
    int m_builtLook = -1;
};
