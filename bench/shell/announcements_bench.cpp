// The announcements page opened on 200 notices from a fresh session cache, half of them with
// an allowed picture, against a plain QListView of the same 200 titles in the same window and
// run. A frame is one 16 ms step of virtual time and the events it lets through. Reported per
// form: open_ms, from creating the page to the end of the frame in which its list first
// painted (also the time column); rss_mib and threads, what the open added once it settled
// with the page still shown; rss_after_close_mib and threads_after_close, what is left once
// the page is gone. Run it without a network of its own (`/work/bin/isolated`, `unshare -n`):
// the pictures' host then never resolves and every one of them fails at once.

#include "app/platform/preferences_store.h"
#include "app/storage/session_cache.h"
#include "app/support/notice_item.h"
#include "app/support/notice_store.h"
#include "app/support/screens/announcement_page.h"

#include "bench/shell/offscreen_frames.h"

#include <benchmark/benchmark.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPointer>
#include <QStringListModel>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

constexpr int kNotices = 200;

class MemoryPreferences : public PreferencesStore {
public:
    std::optional<PreferenceValue> value(const QString& key) const override
    {
        const auto it = m_values.find(key);
        return it == m_values.end() ? std::nullopt : std::optional<PreferenceValue>(*it);
    }
    bool contains(const QString& key) const override { return m_values.contains(key); }
    QStringList keys() const override { return m_values.keys(); }
    Future<bool> set(const QString& key, const PreferenceValue& value) override
    {
        m_values.insert(key, value);
        return Future<bool>::ready(true);
    }
    Future<bool> remove(const QString& key) override
    {
        m_values.remove(key);
        return Future<bool>::ready(true);
    }
    Future<void> reload() override { return Future<void>::ready(); }

private:
    QMap<QString, PreferenceValue> m_values;
};

QList<NoticeItem> benchNotices()
{
    QList<NoticeItem> notices;
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1765929600);
    for (int i = 0; i < kNotices; ++i) {
        NoticeItem n;
        n.id = i + 1;
        n.title = QStringLiteral("Notice %1: maintenance of the Tokyo and Singapore entries").arg(i + 1);
        switch (i % 4) {
        case 0:
            n.content = QStringLiteral("<p>We are upgrading the <strong>Tokyo</strong> entries tonight between 02:00 and 04:00. See "
                                       "the <a href=\"https://status.velmora.app\">status page</a> for the progress.</p>"
                                       "<img src=\"https://cdn.velmora.app/notices/%1.png\">")
                            .arg(i);
            break;
        case 1:
            n.content = QStringLiteral("## Spring plans\n\n- **Annual**: two months free\n- Write to [support](mailto:support@velmora.app)"
                                       "\n\n![banner](https://cdn.velmora.app/notices/%1.png)")
                            .arg(i);
            break;
        case 2:
            n.content = QStringLiteral("<p>Entries in Frankfurt move to new addresses on Monday.</p><ul><li>No action needed</li>"
                                       "<li>Reconnect once if a node stays slow</li></ul>");
            break;
        default:
            n.content = QStringLiteral("Plain words about the holiday hours of the support team, which answers within a day.");
            break;
        }
        n.createdAt = created.addDays(-i);
        notices << n;
    }
    return notices;
}

double residentMiB()
{
    malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Marks the first paint of the page's list ("announcement_list") or of anything inside it.
class PaintWatch : public QObject {
public:
    QPointer<QWidget> page;
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !page || !watched->isWidgetType())
            return QObject::eventFilter(watched, event);
        QWidget* list = page->objectName() == QLatin1String("announcement_list")
            ? page.data()
            : page->findChild<QAbstractScrollArea*>(QStringLiteral("announcement_list"));
        auto* w = static_cast<QWidget*>(watched);
        if (list && list->isVisible() && (w == list || list->isAncestorOf(w)))
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

struct OpenFigures {
    double openMs = 0;
    double rssMiB = 0;
    int threads = 0;
    double rssAfterCloseMiB = 0;
    int threadsAfterClose = 0;
};

class BenchWindow : public OffscreenFrames {
public:
    explicit BenchWindow(int width)
        : OffscreenFrames(width)
    {
        window.show();
        frame();
    }

    // Half a second of frames, each given real time for what runs outside virtual time
    // (downloads, workers).
    void settle()
    {
        for (int i = 0; i < 30; ++i) {
            frame();
            QElapsedTimer real;
            real.start();
            while (real.elapsed() < 16)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
        }
    }

    // Opens what build makes, until the scroll area named "announcement_list" in it painted.
    OpenFigures open(const std::function<QWidget*(QWidget*)>& build)
    {
        settle();
        const double rssBefore = residentMiB();
        const int threadsBefore = threadCount();
        OpenFigures f;
        QElapsedTimer opened;
        opened.start();
        PaintWatch watch;
        QCoreApplication::instance()->installEventFilter(&watch);
        QPointer<QWidget> page = build(&window);
        watch.page = page;

        page->setGeometry(window.rect());
        page->show();
        for (int i = 0; i < 240 && !watch.painted; ++i)
            frame();
        QCoreApplication::instance()->removeEventFilter(&watch);
        if (!watch.painted)
            throw std::runtime_error("the list never painted");
        f.openMs = double(opened.nsecsElapsed()) / 1e6;
        settle();
        f.rssMiB = residentMiB() - rssBefore;
        f.threads = threadCount() - threadsBefore;
        delete page;
        settle();
        f.rssAfterCloseMiB = residentMiB() - rssBefore;
        f.threadsAfterClose = threadCount() - threadsBefore;
        return f;
    }
};

void report(benchmark::State& state, const OpenFigures& worst)
{
    state.counters["open_ms"] = worst.openMs;
    state.counters["rss_mib"] = worst.rssMiB;
    state.counters["threads"] = worst.threads;
    state.counters["rss_after_close_mib"] = worst.rssAfterCloseMiB;
    state.counters["threads_after_close"] = worst.threadsAfterClose;
}

void keepWorst(OpenFigures& worst, const OpenFigures& f)
{
    worst.openMs = std::max(worst.openMs, f.openMs);
    worst.rssMiB = std::max(worst.rssMiB, f.rssMiB);
    worst.threads = std::max(worst.threads, f.threads);
    worst.rssAfterCloseMiB = std::max(worst.rssAfterCloseMiB, f.rssAfterCloseMiB);
    worst.threadsAfterClose = std::max(worst.threadsAfterClose, f.threadsAfterClose);
}

// One open first that is not counted (what a first open of any page costs once: fonts, the
// runtime HTTP client, the pool), then the iterations.
void runOpens(benchmark::State& state, const std::function<OpenFigures(int width)>& open)
{
    const int width = int(state.range(0));
    OpenFigures worst;
    try {
        open(width);
        for (auto _ : state) {
            const OpenFigures f = open(width);
            state.SetIterationTime(f.openMs / 1000.0);
            keepWorst(worst, f);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, worst);
}

OpenFigures openAnnouncements(int width, const QList<NoticeItem>& notices)
{
    BenchWindow w(width);
    SessionCache::Dependencies cacheDeps;
    cacheDeps.clock = &w.time.clock;
    cacheDeps.dropTwoFactorSession = [] {};
    SessionCache cache(std::move(cacheDeps));
    Json list = Json::array();
    for (const NoticeItem& n : notices)
        list.push_back(n.toCacheJson());
    cache.putAnnouncements(list);
    auto prefs = std::make_shared<MemoryPreferences>();
    NoticeStore::Dependencies storeDeps;
    storeDeps.query = [](QString, Json) -> QCoro::Task<Json> { throw std::runtime_error("no service in the benchmark"); };
    storeDeps.preferences = [prefs] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
    NoticeStore store(std::move(storeDeps));
    return w.open([&](QWidget* parent) { return new AnnouncementPage({ &store, &cache }, parent); });
}

void BM_AnnouncementPage(benchmark::State& state)
{
    const QList<NoticeItem> notices = benchNotices();
    runOpens(state, [&notices](int width) { return openAnnouncements(width, notices); });
}

void BM_PlainListView(benchmark::State& state)
{
    QStringList titles;
    for (const NoticeItem& n : benchNotices())
        titles << n.title;
    runOpens(state, [&titles](int width) {
        BenchWindow w(width);
        return w.open([&titles](QWidget* parent) {
            auto* view = new QListView(parent);
            view->setObjectName(QStringLiteral("announcement_list"));
            view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
            view->setModel(new QStringListModel(titles, view));
            return view;
        });
    });
}

// The counters hold the worst of the iterations; the time column is the mean open.
BENCHMARK(BM_PlainListView)->Arg(900)->Arg(1280)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnouncementPage)->Arg(900)->Arg(1280)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
