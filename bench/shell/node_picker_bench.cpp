// The node picker with 5,000 nodes, opened from the home page and scrolled end to end, against
// the same 5,000 names in a plain QListView in the same window and run. A frame is one 16 ms
// step of virtual time (the picker's entrance runs on it) and the events it lets through; its
// real duration is what counts. Reported per form (window width 800: the sheet, 1280: the
// side panel): first_paint_ms, from the open call to the end of the frame in which the list
// first painted; worst_frame_ms, mean_frame_ms and frames_over_16ms while scrolling three rows
// per frame from the top to the bottom.

#include "app/core/cored_traffic_rate.h"
#include "app/nodes/server_node.h"
#include "app/presenters/branding_source.h"
#include "app/shell/home/home_page.h"
#include "app/shell/home/node_list_view.h"
#include "app/shell/home/node_picker.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"

#include "bench/shell/offscreen_frames.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPointer>
#include <QScrollBar>
#include <QStringListModel>

#include <algorithm>

namespace {

constexpr int kNodes = 5000;
constexpr int kRowsPerFrame = 3;
constexpr double kFrameBudgetMs = 16.0;

class NoBranding : public BrandingSource {
public:
    ThemeBrandingPtr loadedBranding() const override { return nullptr; }
};

QList<ServerNode> benchNodes()
{
    static const char* protocols[] = { "ss", "vmess", "trojan", "vless" };
    QList<ServerNode> nodes;
    nodes.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        ServerNode node(QStringLiteral("node%1.example").arg(i), QStringLiteral("Region %1 · Node %2").arg(i % 40).arg(i), 443,
            QString::fromLatin1(protocols[i % 4]), Json::object());
        if (i % 3 != 0)
            node.probe().latencyMs = 20 + (i * 37) % 400;
        nodes.append(node);
    }
    return nodes;
}

// Marks a widget's first paint.
class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

struct FrameStats {
    double worstMs = 0;
    double totalMs = 0;
    int frames = 0;
    int over = 0;

    void add(double ms)
    {
        worstMs = std::max(worstMs, ms);
        totalMs += ms;
        ++frames;
        if (ms > kFrameBudgetMs)
            ++over;
    }
};

class BenchWindow : public OffscreenFrames {
public:
    explicit BenchWindow(int width)
        : OffscreenFrames(width)
    {
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        window.show();
        frame();
    }

    // Frames until watch saw a paint (at most 120), the last one included in the returned time.
    double framesUntilPainted(const QElapsedTimer& since, const std::function<QWidget*()>& target)
    {
        PaintWatch watch;
        QPointer<QWidget> watched;
        for (int i = 0; i < 120 && !watch.painted; ++i) {
            if (!watched && (watched = target()))
                watched->installEventFilter(&watch);
            frame();
        }
        const double ms = double(since.nsecsElapsed()) / 1e6;
        if (watched)
            watched->removeEventFilter(&watch);
        return watch.painted ? ms : -1;
    }

    FrameStats scrollEndToEnd(QScrollBar* bar, int step)
    {
        FrameStats stats;
        bar->setValue(0);
        frame();
        while (bar->value() < bar->maximum()) {
            QElapsedTimer timer;
            timer.start();
            bar->setValue(std::min(bar->maximum(), bar->value() + step));
            frame();
            stats.add(double(timer.nsecsElapsed()) / 1e6);
        }
        return stats;
    }

    Navigator* navigator = nullptr;
};

void report(benchmark::State& state, double firstPaint, const FrameStats& scroll)
{
    state.counters["first_paint_ms"] = firstPaint;
    state.counters["worst_frame_ms"] = scroll.worstMs;
    state.counters["mean_frame_ms"] = scroll.frames ? scroll.totalMs / scroll.frames : 0;
    state.counters["frames"] = scroll.frames;
    state.counters["frames_over_16ms"] = scroll.over;
}

void BM_NodePicker(benchmark::State& state)
{
    const QList<ServerNode> nodes = benchNodes();
    NoBranding branding;
    CoredTrafficRate rates({});
    double firstPaint = 0;
    FrameStats scroll;
    for (auto _ : state) {
        BenchWindow w(int(state.range(0)));
        HomePageInputs in;
        in.nodes.nodes = nodes;
        in.nodes.selectedNode = nodes.first();
        in.actions.selectNode = [](const ServerNode&) {};
        HomePage::Neighbours n;
        n.branding = &branding;
        n.trafficRate = &rates;
        n.latencyFactor = [] { return 1.0; };
        auto* page = new HomePage(std::move(in), n);
        w.navigator->push(page);
        for (int i = 0; i < 30; ++i) // past the page's own entrance
            w.frame();

        QElapsedTimer opened;
        opened.start();
        page->openNodePicker();
        const double ms = w.framesUntilPainted(opened,
            [page]() -> QWidget* { return page->picker() && page->picker()->list() ? page->picker()->list()->viewport() : nullptr; });
        if (ms < 0) {
            state.SkipWithError("the picker's list never painted");
            return;
        }
        firstPaint = std::max(firstPaint, ms);
        state.SetIterationTime(ms / 1000.0);
        for (int i = 0; i < 30; ++i) // past the picker's entrance
            w.frame();
        NodeListView* list = page->picker()->list();
        if (list->count() != kNodes) {
            state.SkipWithError("the picker does not list every node");
            return;
        }
        const FrameStats s = w.scrollEndToEnd(list->verticalScrollBar(), kRowsPerFrame * list->rowPitch());
        if (s.worstMs > scroll.worstMs)
            scroll = s;
    }
    report(state, firstPaint, scroll);
}

void BM_PlainListView(benchmark::State& state)
{
    QStringList names;
    for (const ServerNode& node : benchNodes())
        names.append(node.name());
    double firstPaint = 0;
    FrameStats scroll;
    for (auto _ : state) {
        BenchWindow w(int(state.range(0)));
        QElapsedTimer opened;
        opened.start();
        auto* model = new QStringListModel(names, &w.window);
        auto* view = new QListView(&w.window);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->setModel(model);
        view->setGeometry(w.window.rect().adjusted(10, 80, -10, -8));
        view->show();
        const double ms = w.framesUntilPainted(opened, [view]() -> QWidget* { return view->viewport(); });
        if (ms < 0) {
            state.SkipWithError("the list view never painted");
            return;
        }
        firstPaint = std::max(firstPaint, ms);
        state.SetIterationTime(ms / 1000.0);
        const FrameStats s = w.scrollEndToEnd(view->verticalScrollBar(), kRowsPerFrame * view->sizeHintForRow(0));
        if (s.worstMs > scroll.worstMs)
            scroll = s;
    }
    report(state, firstPaint, scroll);
}

// The counters hold the worst of the iterations; the time column is the mean first paint.
BENCHMARK(BM_PlainListView)->Arg(800)->Arg(1280)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodePicker)->Arg(800)->Arg(1280)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
