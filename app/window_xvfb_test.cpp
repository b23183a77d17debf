// Runs the real window shell with the application's window options, middleware and page-ready
// work over a test asset set and a scripted table of operations, under a (virtual) display.
// The test page reports its checks through the bound operation Report; this program adds the
// checks only the native side can make (window chrome, the menu item, the lifecycle hooks),
// saves a screenshot of the window and writes every result to report.json in the output folder.
//
//   app_window_xvfb_test <output folder>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/frontend.h"
#include "app/window_controls_linux.h"
#include "internal/base/json.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {
// The test asset set embedded into this program.
std::span<const base::EmbeddedFile> windowTestAssets();
}  // namespace tamberlow::app

namespace {

using namespace tamberlow;
using base::json::Value;

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

struct State {
  std::mutex mu;
  std::vector<Check> checks;        // guarded by mu
  std::vector<std::string> phases;  // guarded by mu
  std::atomic<int> startups{0};
  std::atomic<int> domReadys{0};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> startupBeforeLoad{false};
  std::shared_ptr<shell::Runtime> runtime;
  std::thread::id mainThread;
  std::string outDir;
  std::string revision;
  std::string firstPath;  // the first file the page asked for, guarded by mu
  bool timedOut = false;

  void add(std::string name, bool ok, std::string detail = "") {
    std::lock_guard lock(mu);
    checks.push_back({std::move(name), ok, std::move(detail)});
  }
};

State* g = nullptr;

GtkWidget* findWindow() {
  GApplication* app = g_application_get_default();
  if (app == nullptr) return nullptr;
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
  return windows != nullptr ? GTK_WIDGET(windows->data) : nullptr;
}

GtkWidget* findMenuButton(GtkWidget* bar) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_MENU_BUTTON(l->data)) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return found;
}

std::vector<std::string> menuLabels(GMenuModel* model) {
  std::vector<std::string> labels;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    char* label = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      labels.emplace_back(label);
      g_free(label);
    }
  }
  return labels;
}

// The window buttons of the header bar that are shown, in their order on screen (the boxes
// GTK makes for them are the bar's internal children).
void collectTitleButtons(GtkWidget* widget, std::vector<std::string>& out) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(style, "titlebutton")) {
    if (!gtk_widget_get_mapped(widget)) return;
    for (const char* kind : {"close", "minimize", "maximize"}) {
      if (gtk_style_context_has_class(style, kind)) out.emplace_back(kind);
    }
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        static_cast<std::vector<GtkWidget*>*>(data)->push_back(child);
      },
      &children);
  std::sort(children.begin(), children.end(), [](GtkWidget* a, GtkWidget* b) {
    GtkAllocation x, y;
    gtk_widget_get_allocation(a, &x);
    gtk_widget_get_allocation(b, &y);
    return x.x < y.x;
  });
  for (GtkWidget* child : children) collectTitleButtons(child, out);
}

std::vector<std::string> visibleTitleButtons(GtkWidget* bar) {
  std::vector<std::string> out;
  collectTitleButtons(bar, out);
  return out;
}

// Native checks after the reload, then the menu item and a change of the colour scheme.
void checkChromeAndMenu() {
  GtkWidget* window = findWindow();
  if (window == nullptr) {
    g->add("window present", false);
    return;
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  g->add("window is 1440 by 900", w == 1440 && h == 900,
         std::to_string(w) + "x" + std::to_string(h));
  const char* windowTitle = gtk_window_get_title(GTK_WINDOW(window));
  std::string titleText = windowTitle != nullptr ? windowTitle : "(none)";
  g->add("window title", titleText == "Tamberlow", titleText);
  GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window));
  bool isBar = bar != nullptr && GTK_IS_HEADER_BAR(bar);
  g->add("header bar present", isBar);
  if (!isBar) return;
  // After the page is ready the header bar still shows the desktop's window buttons, in the
  // order of the desktop's decoration layout (set in presetDesktop), and the window title.
  g->add("window buttons shown",
         gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)) &&
             gtk_header_bar_get_decoration_layout(GTK_HEADER_BAR(bar)) == nullptr);
  std::vector<std::string> buttons = visibleTitleButtons(bar);
  std::string order;
  for (const std::string& b : buttons) order += b + " ";
  g->add("close, maximise and minimise visible in the desktop's order",
         buttons == std::vector<std::string>{"close", "maximize", "minimize"}, order);
  const char* barTitle = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
  g->add("header bar shows the window title",
         gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bar)) == nullptr && barTitle != nullptr &&
             std::string(barTitle) == "Tamberlow",
         barTitle != nullptr ? barTitle : "(none)");
  GtkWidget* button = findMenuButton(bar);
  GMenuModel* model =
      button != nullptr ? gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button)) : nullptr;
  g->add("application menu present", model != nullptr);
  if (model == nullptr) return;
  std::vector<std::string> labels = menuLabels(model);
  std::string joined;
  int count = 0;
  for (const std::string& l : labels) {
    joined += l + "|";
    if (l == app::CheckForUpdatesLabel) ++count;
  }
  g->add("one Check for Updates item after several page loads", count == 1 && g->domReadys >= 2,
         joined + " domReady " + std::to_string(g->domReadys.load()));
  g->add("Check for Updates sits at index 1",
         labels.size() >= 2 && labels[1] == app::CheckForUpdatesLabel, joined);
  g->add(
      "the menu holds About, Check for Updates… and Quit",
      labels == std::vector<std::string>{"About", std::string(app::CheckForUpdatesLabel), "Quit"},
      joined);
  GApplication* app = g_application_get_default();
  gtk_window_iconify(GTK_WINDOW(window));
  g_action_group_activate_action(G_ACTION_GROUP(app),
                                 std::string(app::CheckForUpdatesMenuID).c_str(), nullptr);
  // The desktop's colour scheme changes to "default": the page must follow.
  g_timeout_add(
      300,
      +[](gpointer) -> gboolean {
        GSettings* s = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_string(s, "color-scheme", "default");
        g_settings_sync();
        g_object_unref(s);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// From the page-ready hook's own thread: the waiting form runs the work on the main thread and
// returns after it; from the main thread it runs at once; the queued form runs there later.
void checkMainThreadWork() {
  std::thread::id ranOn;
  bool nested = false;
  bool answered = g->runtime->runOnMainThreadAndWait([&] {
    ranOn = std::this_thread::get_id();
    nested = g->runtime->runOnMainThreadAndWait([&] {});
  });
  g->add("run-and-wait from another thread runs on the main thread",
         answered && ranOn == g->mainThread && nested);
  auto posted = std::make_shared<std::atomic<bool>>(false);
  bool queued = g->runtime->postToMainThread(
      [posted] { *posted = std::this_thread::get_id() == g->mainThread; });
  for (int i = 0; i < 15000 && !*posted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  g->add("posted work runs on the main thread", queued && *posted);
}

// The mean brightness (0 to 255) of the header bar as it is drawn on screen.
double headerBarBrightness() {
  GtkWidget* window = findWindow();
  GtkWidget* bar = window != nullptr ? gtk_window_get_titlebar(GTK_WINDOW(window)) : nullptr;
  if (bar == nullptr) return -1;
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(bar, window, 0, 0, &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y,
                                               gtk_widget_get_allocated_width(bar),
                                               gtk_widget_get_allocated_height(bar));
  if (shot == nullptr) return -1;
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  double sum = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const guchar* p = px + row * stride + col * channels;
      sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
  }
  g_object_unref(shot);
  return w * h > 0 ? sum / (w * h) : -1;
}

void setDesktopScheme(const char* scheme) {
  GSettings* s = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_string(s, "color-scheme", scheme);
  g_settings_sync();
  g_object_unref(s);
}

// The page fixes the theme and the title bar follows; "system" gives it back to the desktop.
struct ThemeStep {
  const char* desktop;  // the desktop's color-scheme
  const char* page;     // the page's choice
  bool dark;            // the header bar is expected dark
};
constexpr ThemeStep kThemeSteps[] = {
    {"default", "dark", true},
    {"prefer-dark", "light", false},
    {"prefer-dark", "system", true},
    {"default", "system", false},
};
size_t themeStep = 0;
int themeTries = 0;  // samples taken for the current step

void screenshotThenQuit();
void checkTabStops();

void checkTitleBarTheme() {
  if (themeStep == std::size(kThemeSteps)) {
    checkTabStops();
    return;
  }
  const ThemeStep& step = kThemeSteps[themeStep];
  setDesktopScheme(step.desktop);
  g->runtime->runScript(std::string("window.tamberlow.runtime.setTheme('") + step.page + "')");
  themeTries = 0;
  // The page's call and the redraw take their time: the bar is sampled until it matches, for up
  // to ten seconds.
  g_timeout_add(
      200,
      +[](gpointer) -> gboolean {
        const ThemeStep& step = kThemeSteps[themeStep];
        double brightness = headerBarBrightness();
        bool ok = step.dark ? (brightness >= 0 && brightness < 100) : brightness > 150;
        if (!ok && ++themeTries < 50) return G_SOURCE_CONTINUE;
        g->add(std::string("title bar ") + (step.dark ? "dark" : "light") + " for the page's " +
                   step.page + " over the desktop's " + step.desktop,
               ok, "brightness " + std::to_string(brightness));
        ++themeStep;
        checkTitleBarTheme();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Tab and Shift+Tab walk between the title bar's menu button and the page's two controls, and
// every stop has something focused: the menu button, or a control of the page. A stop where the
// view holds the focus with no control of the page focused shows no ring at all.
struct TabWalk {
  std::vector<GdkModifierType> keys;  // the modifier of each press: none for Tab, Shift
  size_t pressed = 0;
  std::vector<std::string> stops;
  int polls = 0;  // looks at the current press's stop so far
};
TabWalk tabWalk;

GtkWidget* windowView() {
  GtkWidget* window = findWindow();
  return window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
}

// Runs `script` in the page's view; `then` gets its answer as text once the page has taken the
// events given before it.
void runInPage(const std::string& script, std::function<void(std::string)> then) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(windowView()), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> then(
            static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string answer;
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          answer = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        (*then)(std::move(answer));
      },
      new std::function<void(std::string)>(std::move(then)));
}

void pressNextTab();
void checkTooltipAfterClick();

// Records where the last press left the focus: once it has moved on to something focused, or
// what it shows after five seconds. The page takes its key presses in turn and may answer a
// script before it; a move into the view focuses the view before the page's control.
void recordTabStop() {
  runInPage(
      "document.activeElement && document.activeElement !== document.body ? "
      "document.activeElement.id || document.activeElement.tagName : ''",
      [](const std::string& active) {
        GtkWidget* window = findWindow();
        GtkWidget* focus = window != nullptr ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
        std::string stop;
        if (focus == nullptr) {
          stop = "nothing";
        } else if (WEBKIT_IS_WEB_VIEW(focus)) {
          stop = active.empty() ? "the view with no control" : "page:" + active;
        } else {
          stop = G_OBJECT_TYPE_NAME(focus);
        }
        bool moved = stop != "the view with no control" && stop != "nothing" &&
                     (tabWalk.stops.empty() || stop != tabWalk.stops.back());
        if (!moved && ++tabWalk.polls < 100) {
          g_timeout_add(
              50,
              +[](gpointer) -> gboolean {
                recordTabStop();
                return G_SOURCE_REMOVE;
              },
              nullptr);
          return;
        }
        tabWalk.polls = 0;
        tabWalk.stops.push_back(stop);
        pressNextTab();
      });
}

// Gives the window a Tab key event as the display server would (GTK's own dispatch).
void fireTab(GdkModifierType modifier, GdkEventType type) {
  static guint32 time = 1000;
  guint key = modifier == GDK_SHIFT_MASK ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab;
  GdkWindow* gdkWindow = gtk_widget_get_window(findWindow());
  GdkDisplay* display = gdk_window_get_display(gdkWindow);
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
  event->key.send_event = TRUE;
  event->key.time = type == GDK_KEY_PRESS ? (time += 100) : time + 10;
  event->key.state = modifier;
  event->key.keyval = key;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Tab, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void pressNextTab() {
  if (tabWalk.pressed == tabWalk.keys.size()) {
    std::string walked;
    for (const std::string& s : tabWalk.stops) walked += s + " | ";
    g->add("Tab and Shift+Tab walk the menu button and the page's controls",
           tabWalk.stops == std::vector<std::string>{"page:first", "page:second", "GtkMenuButton",
                                                     "page:first", "GtkMenuButton", "page:second",
                                                     "page:first"},
           walked);
    checkTooltipAfterClick();
    return;
  }
  GdkModifierType modifier = tabWalk.keys[tabWalk.pressed++];
  fireTab(modifier, GDK_KEY_PRESS);
  fireTab(modifier, GDK_KEY_RELEASE);
  recordTabStop();
}

void checkTabStops() {
  GtkWidget* window = findWindow();
  GtkWidget* view = windowView();
  if (window == nullptr || view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
    g->add("the window holds the page's view", false);
    screenshotThenQuit();
    return;
  }
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(view);

  const GdkModifierType none = static_cast<GdkModifierType>(0);
  tabWalk.keys = {none, none, none, none, GDK_SHIFT_MASK, GDK_SHIFT_MASK, GDK_SHIFT_MASK};
  runInPage(
      "document.body.insertAdjacentHTML('afterbegin', '<button id=\"first\">First</button>"
      "<button id=\"second\">Second</button>'); document.activeElement.blur(); true",
      [](const std::string&) { pressNextTab(); });
}

// Gives the page's view a pointer event at (x, y) in its own coordinates, as the display server
// would (GTK's own dispatch, its tooltips included).
void firePointer(GdkEventType type, double x, double y) {
  static guint32 time = 100000;
  GtkWidget* view = windowView();
  GdkWindow* gdkWindow = gtk_widget_get_window(view);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdkWindow)));
  GdkEvent* event = gdk_event_new(type);
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(gdkWindow, static_cast<int>(x), static_cast<int>(y), &rootX, &rootY);
  // The fields motion and button events share.
  auto place = [&](auto& e) {
    e.window = GDK_WINDOW(g_object_ref(gdkWindow));
    e.send_event = TRUE;
    e.time = time += 20;
    e.x = x;
    e.y = y;
    e.x_root = rootX;
    e.y_root = rootY;
  };
  if (type == GDK_MOTION_NOTIFY) {
    place(event->motion);
    event->motion.state = 0;
  } else {
    place(event->button);
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  }
  gdk_event_set_device(event, pointer);
  gdk_event_set_source_device(event, pointer);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// After a click on an element with a tooltip that opens another view under the pointer, small
// moves over the element do not bring its tooltip back; another element's tooltip shows.
struct TooltipWalk {
  int polls = 0;  // moves over the element so far
};
TooltipWalk tooltipWalk;

bool viewHasTooltip() { return gtk_widget_get_has_tooltip(windowView()) != FALSE; }

// Moves over (x, y) until the view has a tooltip, for up to five seconds; then runs `then`.
void hoverUntilTooltip(double x, double y, void (*then)(bool shown)) {
  static double hx, hy;
  static void (*next)(bool);
  hx = x;
  hy = y;
  next = then;
  tooltipWalk.polls = 0;
  g_timeout_add(
      50,
      +[](gpointer) -> gboolean {
        firePointer(GDK_MOTION_NOTIFY, hx + (tooltipWalk.polls % 2), hy);
        if (viewHasTooltip()) {
          next(true);
          return G_SOURCE_REMOVE;
        }
        if (++tooltipWalk.polls < 100) return G_SOURCE_CONTINUE;
        next(false);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void checkTooltipAfterClick() {
  runInPage(
      "document.body.insertAdjacentHTML('beforeend', '<button id=\"tip\" title=\"Settings\" "
      "style=\"position:fixed;left:20px;top:20px;width:200px;height:60px;z-index:9\">Settings"
      "</button><button id=\"tip-other\" title=\"Elsewhere\" style=\"position:fixed;"
      "left:20px;top:200px;width:200px;height:60px;z-index:9\">Other</button>'); "
      "document.getElementById('tip').onclick = () => { document.getElementById('phase')"
      ".textContent = 'Another view'; }; true",
      [](const std::string&) {
        hoverUntilTooltip(100, 50, [](bool shown) {
          g->add("hovering an element with a title gives the view its tooltip", shown);
          firePointer(GDK_BUTTON_PRESS, 101, 50);
          firePointer(GDK_BUTTON_RELEASE, 101, 50);
          for (int i = 1; i <= 3; ++i) firePointer(GDK_MOTION_NOTIFY, 101 + i, 50 + i);
          runInPage("true", [](const std::string&) {
            g->add("after a click, small moves over the element do not bring its tooltip back",
                   !viewHasTooltip());
            hoverUntilTooltip(100, 230, [](bool shown) {
              g->add("another element's tooltip shows after the click", shown);
              screenshotThenQuit();
            });
          });
        });
      });
}

// The window's icon (the application's, in its two sizes) and the About window: the logo, the
// description and the licence with the notices.
void checkIconAndAbout() {
  GList* icons = gtk_window_get_default_icon_list();
  std::vector<int> sizes;
  for (GList* l = icons; l != nullptr; l = l->next)
    sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
  g_list_free(icons);
  std::sort(sizes.begin(), sizes.end());
  g->add("the window icon comes in 48 and 256 pixels", sizes == std::vector<int>{48, 256});
  g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "about", nullptr);
  GtkAboutDialog* about = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_ABOUT_DIALOG(l->data)) about = GTK_ABOUT_DIALOG(l->data);
  }
  g_list_free(toplevels);
  g->add("About opens", about != nullptr);
  if (about == nullptr) return;
  const char* comments = gtk_about_dialog_get_comments(about);
  const char* license = gtk_about_dialog_get_license(about);
  std::string licenseText = license != nullptr ? license : "";
  g->add("About shows the icon", gtk_about_dialog_get_logo(about) != nullptr);
  g->add("About shows a one-line description",
         comments != nullptr && *comments != '\0' && std::strchr(comments, '\n') == nullptr,
         comments != nullptr ? comments : "(none)");
  g->add("About shows the licence and the notices",
         licenseText.find("open-source software") != std::string::npos, licenseText.substr(0, 200));
  g->add("About names the version", gtk_about_dialog_get_version(about) != nullptr &&
                                        *gtk_about_dialog_get_version(about) != '\0');
  gtk_widget_destroy(GTK_WIDGET(about));
}

void screenshotThenQuit() {
  g_timeout_add(
      700,
      +[](gpointer) -> gboolean {
        GtkWidget* window = findWindow();
        if (window != nullptr) {
          GdkWindow* gdkWindow = gtk_widget_get_window(window);
          int w = gdk_window_get_width(gdkWindow), h = gdk_window_get_height(gdkWindow);
          GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, w, h);
          std::string path = g->outDir + "/window.png";
          GError* err = nullptr;
          bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr);
          g->add("screenshot saved", saved, err != nullptr ? err->message : path);
          g_clear_error(&err);
          if (shot != nullptr) g_object_unref(shot);
        }
        g->runtime->emit("test:quit", nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

shell::Operations operations() {
  shell::Operations ops;
  ops["Echo"] = [](const Value& args) -> base::Expected<Value> { return args; };
  ops["Fail"] = [](const Value&) -> base::Expected<Value> {
    return base::fail("scripted failure: the exact text");
  };
  ops["Slow"] = [](const Value&) -> base::Expected<Value> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Value(true);
  };
  ops["RevisionPath"] = [](const Value&) -> base::Expected<Value> {
    return Value(app::frontendRevisionPath(g->revision));
  };
  ops["DomReadyCount"] = [](const Value&) -> base::Expected<Value> {
    return Value(g->domReadys.load());
  };
  ops["EmitSequence"] = [](const Value& args) -> base::Expected<Value> {
    int n = args.size() == 1 && args[0].is_number_integer() ? args[0].get<int>() : 0;
    for (int i = 0; i < n; ++i) {
      Value p = Value::object();
      p["n"] = i;
      g->runtime->emit("test:seq", &p);
    }
    Value tricky = Value::object();
    tricky["s"] = "</script>\u2028\"'\\`${x}\n\u00e9\U0001F600";
    g->runtime->emit("test:tricky", &tricky);
    g->runtime->emit("test:done", nullptr);
    return Value(nullptr);
  };
  ops["Report"] = [](const Value& args) -> base::Expected<Value> {
    if (args.size() != 1 || !args[0].is_object()) return base::fail("Report takes one object");
    const Value& r = args[0];
    std::string phase = r.value("phase", "");
    {
      std::lock_guard lock(g->mu);
      g->phases.push_back(phase);
      for (const Value& c : r.value("checks", Value::array())) {
        g->checks.push_back({c.value("name", ""), c.value("ok", false), c.value("detail", "")});
      }
    }
    if (phase == "reloaded") {
      g_idle_add(
          +[](gpointer) -> gboolean {
            checkChromeAndMenu();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    } else if (phase == "menu") {
      g_idle_add(
          +[](gpointer) -> gboolean {
            checkIconAndAbout();
            checkTitleBarTheme();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    } else if (phase == "error") {
      g->runtime->quit();
    }
    return Value(nullptr);
  };
  return ops;
}

// The desktop before the window opens: it prefers dark (GSettings from a key file of our own)
// and puts the window buttons on the left, close first (GTK's own settings file).
void presetDesktop(const std::string& outDir) {
  std::string config = outDir + "/config";
  std::filesystem::create_directories(config + "/glib-2.0/settings");
  std::filesystem::create_directories(config + "/gtk-3.0");
  std::ofstream(config + "/glib-2.0/settings/keyfile")
      << "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n";
  std::ofstream(config + "/gtk-3.0/settings.ini")
      << "[Settings]\ngtk-decoration-layout=close,maximize,minimize:\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  State state;
  g = &state;
  state.outDir = argv[1];
  std::filesystem::remove_all(state.outDir);
  std::filesystem::create_directories(state.outDir);
  presetDesktop(state.outDir);

  auto assets = app::windowTestAssets();
  state.revision = app::embeddedFrontendRevision(assets);
  shell::Options options = app::applicationOptions(assets, state.revision);
  // The page's moves to the revision path are part of what is tested.
  options.buildType = "production";
  options.websiteDataDirectory = state.outDir + "/webdata/data";
  options.websiteCacheDirectory = state.outDir + "/webdata/cache";
  options.consoleToStdout = true;
  // The first file asked for is the first page load's document.
  options.middleware = [inner = options.middleware](shell::AssetHandler next) {
    shell::AssetHandler handler = inner(std::move(next));
    return [handler](const shell::AssetRequest& req, shell::AssetResponse& resp) {
      {
        std::lock_guard lock(g->mu);
        if (g->firstPath.empty()) g->firstPath = req.path;
      }
      handler(req, resp);
    };
  };
  options.operations = operations();
  options.startup = [](const base::Context&) {
    ++g->startups;
    g->startupBeforeLoad = g->domReadys == 0;
  };
  options.domReady = [](const base::Context& ctx) {
    if (++g->domReadys == 1) checkMainThreadWork();
    app::preparePage(ctx, g->runtime, g->revision);
  };
  options.shutdown = [](const base::Context& ctx) {
    ++g->shutdowns;
    g->add("shutdown gets a live context", !ctx.done());
    bool ran = false;
    bool answered = g->runtime->runOnMainThreadAndWait([&] { ran = true; });
    g->add("the shutdown hook's run-and-wait is refused", !answered && !ran);
  };
  shell::Shell window(std::move(options));
  state.runtime = window.runtime();
  state.mainThread = std::this_thread::get_id();

  g_timeout_add_seconds(
      120,
      +[](gpointer) -> gboolean {
        g->timedOut = true;
        g->runtime->quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  auto status = window.run();
  state.add("run ends without error", status.has_value(), status ? "" : status.error().text());
  state.add("not timed out", !state.timedOut);
  state.add("startup ran once, before the first load",
            state.startups == 1 && state.startupBeforeLoad);
  state.add("shutdown ran once", state.shutdowns == 1);
  {
    // The page is loaded at its revision path, not first at "/" and then moved.
    std::lock_guard lock(state.mu);
    state.checks.push_back({"the first page load asks for the revision path",
                            state.firstPath == app::frontendRevisionPath(state.revision),
                            state.firstPath});
  }
  {
    std::lock_guard lock(state.mu);
    std::string phases;
    for (const auto& p : state.phases) phases += p + " ";
    bool all = phases == "calls reloaded menu ";
    state.checks.push_back({"page reached every phase", all, phases});
  }
  // The runtime does nothing once the loop has ended; work for the main thread is refused at
  // once.
  state.runtime->emit("after", nullptr);
  state.runtime->show();
  {
    auto started = std::chrono::steady_clock::now();
    bool answered = true, ran = false;
    std::thread caller(
        [&] { answered = state.runtime->runOnMainThreadAndWait([&] { ran = true; }); });
    caller.join();
    bool posted = state.runtime->postToMainThread([&] { ran = true; });
    auto took = std::chrono::steady_clock::now() - started;
    state.add("after the window closes, work for the main thread is refused at once",
              !answered && !posted && !ran && took < std::chrono::seconds(1));
  }

  Value report = Value::array();
  int failed = 0;
  for (const Check& c : state.checks) {
    Value v = Value::object();
    v["name"] = c.name;
    v["ok"] = c.ok;
    v["detail"] = c.detail;
    report.push_back(v);
    if (!c.ok) ++failed;
    std::printf("%s %s%s%s\n", c.ok ? "PASS" : "FAIL", c.name.c_str(),
                c.detail.empty() ? "" : " — ", c.detail.c_str());
  }
  std::ofstream(state.outDir + "/report.json") << base::json::dumpIndented(report, 2) << "\n";
  std::printf("%zu checks, %d failed\n", state.checks.size(), failed);
  return failed == 0 && !state.checks.empty() ? 0 : 1;
}
