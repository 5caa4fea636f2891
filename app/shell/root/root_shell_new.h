#pragma once

// The view a signed-in user sees: from 960 logical pixels the desktop layout (the title bar
// with the tab group and action icons over the content area), below it the compact layout
// (the content over a bottom bar). The content area shows the selected tab page, fading
// out and in on a tab switch, or the open sub-page with its header. Tab pages 1 to 5 are
// cached with the values they were built from; only the shown one is mounted.
//
// The view owns its RootShellState; destroying the view is the shell's disposal.
//
// Threads: main thread.

#include "app/presenters/shell_layout.h"
#include "app/presenters/sub_page.h"

#include <QHash>
#include <QPointer>
#include <QVariantList>
#include <QWidget>

#include <functional>

class ClockAnimation;
class QVBoxLayout;
class RootShellState;
class ShellBottomBar;
class ShellTitleBar;
class WindowManager;

class RootShellNew : public QWidget {
    Q_OBJECT
public:
    RootShellNew(RootShellState* state, WindowManager* windowManager, QWidget* parent = nullptr);
    ~RootShellNew() override;

    RootShellState& state() const { return *m_state; }
    ShellLayout currentLayout() const { return m_layout; }
    // The page widget shown for a tab (built or taken from the cache), or nullptr.
    QWidget* shownPage() const { return m_shownPage; }
    QWidget* contentArea() const { return m_content; }
    // How often each tab page was built (tests read it for the cache).
    int buildCount(int tab) const { return m_buildCounts.value(tab); }

    // cachedTabPage: the page stored for tab when it was built from equal values, else a new one.
    QWidget* cachedTabPage(int tab, const QVariantList& dependencies, const std::function<QWidget*()>& builder);
    void clearPageCache();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    // The tab switch's fade of the content; 1 takes the fade away.
    void setContentOpacity(double opacity);
    QWidget* buildTabPage(int tab);
    QWidget* buildSubPageView(bool headerForced);
    QWidget* buildProfilePage();
    void showTabContent();
    void showSubPage();

    RootShellState* m_state;
    WindowManager* m_windowManager;
    ShellLayout m_layout = ShellLayout::desktop;
    ShellTitleBar* m_titleBar;
    ShellBottomBar* m_bottomBar;
    QWidget* m_content;
    QVBoxLayout* m_contentLayout;
    ClockAnimation* m_fadeAnimation;
    QHash<int, QPointer<QWidget>> m_pageCache;
    QHash<int, QVariantList> m_pageDeps;
    QHash<int, int> m_buildCounts;
    QPointer<QWidget> m_shownPage;
    QPointer<QWidget> m_subPageView;
    SubPage m_builtSubPage = SubPage::none;
    bool m_builtHeaderForced = false;
    bool m_fadedOut = false;
};
