// The baseline of the start-up benchmark: a Qt program that shows an empty window and
// ends as soon as it is shown, saying so on stderr as velmora does. With --stay it keeps
// running, the hello-world the idle memory benchmark weighs velmora against.

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>

namespace {

class ExitOnShow : public QWidget {
public:
    bool stay = false;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::Show) {
            std::fprintf(stderr, "main window shown\n");
            if (stay)
                return QWidget::event(e);
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        }
        return QWidget::event(e);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ExitOnShow window;
    window.stay = QCoreApplication::arguments().contains(QStringLiteral("--stay"));
    window.resize(1000, 720);
    window.show();
    return QApplication::exec();
}
