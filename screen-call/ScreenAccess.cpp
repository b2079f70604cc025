/*
 * Answers the two screen-access questions, each with its own throwaway XCB connection. One only
 * connects to the default display; the other also asks for one pixel of the first screen's root
 * window. The unique_ptr closer disconnects on every return path.
 */
#include "screen-call/ScreenAccess.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kest {
namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

Connection openDisplay() {
    Connection connection(xcb_connect(nullptr, nullptr));
    // xcb_connect returns a connection object even on failure, flagged by an error; such a
    // connection is closed and reported as none.
    if (connection && xcb_connection_has_error(connection.get()) != 0) connection.reset();
    return connection;
}

}  // namespace

bool displayCanBeOpened() {
    return openDisplay() != nullptr;
}

bool screenAccessGranted() {
    const Connection connection = openDisplay();
    if (!connection) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem == 0) return false;
    // A single pixel at the origin keeps the test request small while still needing read access to
    // the root window.
    const xcb_get_image_cookie_t cookie = xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                        screens.data->root, 0, 0, 1, 1, ~0U);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection.get(), cookie, &error);
    // Granted only when a reply came back and no error was set; both are freed afterwards, and
    // free() ignores null.
    const bool granted = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    return granted;
}

}  // namespace kest
