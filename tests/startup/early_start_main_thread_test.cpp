// The early threads begun at process entry use Qt before the application object exists; Qt
// must still take the entry's thread as its main thread. A process of its own (no Qt test
// main): the first thread that asks Qt for its thread data is what the test is about.

#include "app/startup/early_start.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <future>

namespace {

QStringList warnings;

void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    warnings.append(message);
}

} // namespace

TEST(EarlyStart, TheEntryThreadStaysQtsMainThreadThoughAnEarlyThreadUsesQtFirst)
{
    std::promise<void> touched;
    EarlyStart::begin([&touched] {
        const QObject early; // asks Qt for this thread's data before the entry thread does
        touched.set_value();
    });
    touched.get_future().wait();
    qInstallMessageHandler(&recordMessage);
    int argc = 1;
    char name[] = "early_start_main_thread_test";
    char* argv[] = { name, nullptr };
    {
        QCoreApplication application(argc, argv);
        // Qt's own check: it compares this thread with the one it took as its main thread.
        EXPECT_FALSE(warnings.join(u'\n').contains(QLatin1String("not created in the main() thread")))
            << warnings.join(u'\n').toStdString();
    }
    EarlyStart::settle();
}
