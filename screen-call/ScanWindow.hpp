#pragma once

#include <QWidget>

namespace kest {

// The overlay's window: borderless, dark, above other windows, on every workspace where the
// window manager allows it, and able to take the keyboard focus.
class ScanWindow : public QWidget {
    Q_OBJECT
public:
    explicit ScanWindow(QWidget* parent = nullptr);

    // Asks the window manager to show the window on all workspaces (_NET_WM_DESKTOP = all).
    // Does nothing off X11.
    void joinAllWorkspaces();
};

}  // namespace kest
