// press-key WINDOW-ID KEY: gives an X window the input focus and presses and releases KEY there (a keysym
// name such as Return or Escape) as a keyboard would, through the XTEST extension, for the end-to-end test
// of the desktop program's dialogs under a bare X server. Exit status 0 once the key is sent, 1 when it
// cannot be, 2 on bad usage.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long window = argc == 3 ? std::strtoul(argv[1], &end, 0) : 0;
  if (argc != 3 || end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "usage: press-key WINDOW-ID KEY\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "press-key: cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const KeySym key = XStringToKeysym(argv[2]);
  const KeyCode code = key == NoSymbol ? 0 : XKeysymToKeycode(display, key);
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor) || code == 0) {
    std::fprintf(stderr, "press-key: no XTEST extension, or no key %s\n", argv[2]);
    XCloseDisplay(display);
    return 1;
  }
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
