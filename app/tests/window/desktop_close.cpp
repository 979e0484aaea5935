// Xlib's names (None, Status, True...) are macros: they stay in this file, away from the tests.
#include "desktop_close.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace quarnelith::testing {

bool ask_desktop_to_close(const std::string& window) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(window.c_str(), &end, 0);
  if (window.empty() || *end != '\0' || id == 0) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // the request comes from a pager or taskbar, that is the player
  const bool sent = XSendEvent(display, DefaultRootWindow(display), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XCloseDisplay(display);  // sends what is queued
  return sent;
}

}  // namespace quarnelith::testing
