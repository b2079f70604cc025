// A helper of the desktop tests, run on the test's own virtual display:
//   --show TEXT   shows a window over the whole screen with TEXT in large black letters on white,
//                 prints "shown" once the window is on screen, and stays until killed;
//   --grab PATH   saves a picture of the whole screen to PATH (PNG) and exits.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

int grabScreen(const char* path) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 1;
    return screen->grabWindow(0).save(QString::fromLocal8Bit(path), "PNG") ? 0 : 1;
}

// Says "shown" a moment after its first paint, when the pixels have reached the server.
class TextWindow : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (announced_) return;
        announced_ = true;
        QTimer::singleShot(200, [] {
            std::puts("shown");
            std::fflush(stdout);
        });
    }

private:
    bool announced_ = false;
};

int showText(const char* text) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 1;
    TextWindow label(QString::fromUtf8(text));
    label.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    label.setAlignment(Qt::AlignCenter);
    label.setStyleSheet("QLabel { background: white; color: black; }");
    QFont font = label.font();
    font.setPixelSize(40);
    label.setFont(font);
    label.setGeometry(screen->geometry());
    label.show();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--grab") == 0) return grabScreen(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0) return showText(argv[2]);
    std::fputs("usage: ScreenCallTestWindow --show TEXT | --grab PATH\n", stderr);
    return 2;
}
