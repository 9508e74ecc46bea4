// wm-close <window id>: asks a top-level window to close the way a window
// manager does when its close button is clicked: a WM_PROTOCOLS client
// message carrying WM_DELETE_WINDOW, sent to the client window. The program
// decides what happens next (`xdotool windowclose` destroys the window
// instead, which no close button does).
//
// Exit status 0 when the message was sent, 1 when the window does not take
// WM_DELETE_WINDOW or the X server refused, 2 on a bad command line.

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t Atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Whether the window lists the protocol in its WM_PROTOCOLS property; a
// window manager sends the message only then.
bool TakesProtocol(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t protocols, xcb_atom_t protocol)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, protocols, XCB_ATOM_ATOM, 0, 64), nullptr);
    if (!reply)
        return false;
    bool found = false;
    if (reply->format == 32) {
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int k = 0; k < count; ++k)
            found = found || atoms[k] == protocol;
    }
    std::free(reply);
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: wm-close <window id>\n");
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(argv[1], &end, 0);
    if (errno != 0 || end == argv[1] || *end != '\0' || id == 0 || id > 0xffffffffUL) {
        std::fprintf(stderr, "wm-close: '%s' is not a window id\n", argv[1]);
        return 2;
    }
    const auto window = xcb_window_t(id);

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "wm-close: cannot connect to the X server\n");
        return 1;
    }
    const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = Atom(connection, "WM_DELETE_WINDOW");
    if (!TakesProtocol(connection, window, protocols, deleteWindow)) {
        std::fprintf(stderr, "wm-close: window 0x%lx does not take WM_DELETE_WINDOW\n", id);
        xcb_disconnect(connection);
        return 1;
    }

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = deleteWindow;
    message.data.data32[1] = XCB_CURRENT_TIME;
    // To the client alone, with no event mask, as window managers send it.
    xcb_generic_error_t *error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char *>(&message)));
    xcb_disconnect(connection);
    if (error) {
        std::fprintf(stderr, "wm-close: the X server refused the message (error %d)\n", int(error->error_code));
        std::free(error);
        return 1;
    }
    return 0;
}
