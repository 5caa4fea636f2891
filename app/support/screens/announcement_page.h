#pragma once

// The Announcements tab: a spinner while nothing is shown yet, the error panel when the first
// load fails, the notices as cards under the page title, or the empty panel. The list is the
// AnnouncementListModel's; the cards follow its rows and its seen marks.
//
// Keys: "announcement_error_state" with "announcement_retry_button", "announcement_empty_state"
// with "announcement_refresh_button", "announcement_list" and the cards
// "announcement_notice_1", "announcement_notice_2", ..., each with its badge
// "announcement_new_badge_N" and its body "announcement_notice_body_N".
//
// Threads: main thread.

#include <QPointer>
#include <QWidget>

class AnnouncementListModel;
class NoticeStore;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class SessionCache;

class AnnouncementPage : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        NoticeStore* store = nullptr; // nullptr: the process's
        SessionCache* cache = nullptr; // nullptr: the process's
    };

    explicit AnnouncementPage(Dependencies deps, QWidget* parent = nullptr);

    AnnouncementListModel* model() const { return m_model; }
    void load();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showState();
    void rebuildCards();
    void updateSeen();

    AnnouncementListModel* m_model;
    QStackedLayout* m_stack;
    QWidget* m_spinner;
    QWidget* m_listPage;
    QScrollArea* m_scroll;
    QWidget* m_cards;
    QVBoxLayout* m_cardColumn;
    QPointer<QWidget> m_statePanel;
    bool m_builtCompact = false;
};
