/*
 * Asks a window on the named X display to close, as a window manager does: it sends a WM_PROTOCOLS
 * message carrying WM_DELETE_WINDOW. True only if the display opened and sending succeeded.
 */
#include "close_request.h"

#include <X11/Xlib.h>

bool SendCloseRequest(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(dpy, window, False, NoEventMask, &ev);
  XCloseDisplay(dpy);
  return sent != 0;
}
