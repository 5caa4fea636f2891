#pragma once

// One notice of the announcements page: an icon, the title, the "NEW" badge while the notice
// is unseen, the creation date and the body (RichContentView). A new card reports that it is
// on screen once it has been displayed for kSeenAfter without a break, so the badge is seen
// before it goes and a card only scrolled past is not marked.
//
// Keys: the list names the card, its badge and its body.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/shell/kit/rounded_box.h"
#include "app/support/notice_item.h"

#include <functional>

class IconView;
class QLabel;
class RichContentView;

class NoticeCard : public RoundedBox {
    Q_OBJECT
public:
    static constexpr Duration kSeenAfter = std::chrono::seconds(2);

    NoticeCard(const NoticeItem& notice, bool isNew, bool compact, std::function<void(qint64)> onDisplayed, QWidget* parent = nullptr);

    qint64 noticeId() const { return m_id; }
    bool isNew() const { return m_new; }
    void setNew(bool isNew);
    QLabel* badge() const { return m_badge; }
    RichContentView* body() const { return m_body; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void applyLook();

    qint64 m_id;
    bool m_new;
    bool m_compact;
    std::function<void(qint64)> m_onDisplayed;
    RoundedBox* m_iconBox = nullptr;
    IconView* m_icon = nullptr;
    QLabel* m_badge = nullptr;
    RichContentView* m_body = nullptr;
    TimerHandle m_seenTimer;
};
