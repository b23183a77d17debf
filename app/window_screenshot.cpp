// Test tool: saves the whole (virtual) screen as a PNG once a window named "Tamberlow" is
// mapped and has drawn for a moment, or after the time-out in seconds; then prints that window's
// WM_CLASS as "WM_CLASS <instance> <class>" on standard output.
//
//   window_screenshot <output.png> [timeout seconds]
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The viewable window of that name under `window`, or 0.
Window findWindowNamed(Display* display, Window window, const char* name) {
  char* title = nullptr;
  if (XFetchName(display, window, &title) && title != nullptr) {
    bool match = std::strcmp(title, name) == 0;
    XFree(title);
    if (match) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable) return window;
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    found = findWindowNamed(display, children[i], name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output.png> [timeout seconds]\n", argv[0]);
    return 2;
  }
  int timeout = argc > 2 ? std::atoi(argv[2]) : 30;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window_screenshot: cannot open the display\n");
    return 1;
  }
  Display* display = gdk_x11_get_default_xdisplay();
  int waited = 0;
  Window found = 0;
  // A window destroyed while the tree is walked fails its request with BadWindow, which GDK
  // would answer by aborting: such a window is simply not the one looked for.
  auto lookUp = [&] {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Window w = findWindowNamed(display, DefaultRootWindow(display), "Tamberlow");
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return w;
  };
  while (waited < timeout * 10 && (found = lookUp()) == 0) {
    g_usleep(100 * 1000);
    ++waited;
  }
  g_usleep(3 * G_USEC_PER_SEC);  // let the page load and paint
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  GError* err = nullptr;
  if (shot == nullptr || !gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "window_screenshot: %s\n", err != nullptr ? err->message : "no image");
    return 1;
  }
  g_object_unref(shot);
  XClassHint hint{};
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (found != 0 && XGetClassHint(display, found, &hint)) {
    std::printf("WM_CLASS %s %s\n", hint.res_name, hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return 0;
}
