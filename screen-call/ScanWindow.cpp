/*
 * Builds the overlay's top-level window and, on X11, marks it for every workspace. The constructor
 * sets the window flags, a near-black filled background and keyboard focus. joinAllWorkspaces()
 * interns the _NET_WM_DESKTOP atom and writes the all-desktops value onto the window's native id,
 * so it needs the native window to exist and the application's X11 connection.
 */
#include "screen-call/ScanWindow.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kest {
namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    // A failed round trip gives a null reply, which becomes XCB_ATOM_NONE; free() on null does
    // nothing.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

}  // namespace

ScanWindow::ScanWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // The application object owns this window through a unique_ptr, so closing it must not also
    // delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor::fromRgbF(0.08F, 0.08F, 0.08F, 1.0F));
    setPalette(dark);
    setAutoFillBackground(true);
}

void ScanWindow::joinAllWorkspaces() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE) return;
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()),
                        desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    // Flushing sends the property change to the server now rather than with some later request.
    xcb_flush(connection);
}

}  // namespace kest
