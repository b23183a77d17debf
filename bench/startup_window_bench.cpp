// The window and its first screen from exec, in alternated starts: a bare GTK 3 + WebKitGTK
// window (the same header bar, size, WebKit data and cache folders and painting as the
// application's) showing a static page of a heading and two lines of text, then the
// application's first start with a new data folder (no stored state, no gh: its first screen is
// the onboarding gate), then its later start over the same data folder. The X screen is polled
// every 10 ms: "mapped" is the first poll that finds the window viewable, "text" the first whose
// page area (the window below its header bar) holds a dozen colours (anti-aliased text).
// Reported as min / median / max, and the application's times divided by the bare window's of
// the same round; the goals (judged on a quiet machine, on the medians of those ratios): mapped
// within 1.2x and text within 1.2x.
// Run by hand (never by CTest), after a build, on a virtual display:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" build/bench/startup_window_bench build-run/app/tamberlow [rounds]
//
// (build-run holds the Release build that scripts/run.sh makes.)
//
// Each round's three starts run one after the other, each in a fresh home under TMPDIR with
// the data folder named by TAMBERLOW_DATA_DIR (the later start's is the first start's); each
// window is ended with SIGTERM once its text is on the screen. With STARTUP_BENCH_SHOTS naming a
// folder, the frame judged to hold each start's text is saved there (PPM). With
// STARTUP_BENCH_TOOLKIT_PAINTING set, the bare window paints as the toolkit does by default
// rather than as the application chooses (they differ where GL is a software rasteriser).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/desktop.h"
#include "internal/appdata/appdata.h"
#include "internal/shell/painting.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultRounds = 10;
// What the header bar takes at the window's top (GTK's default theme, no compositor).
constexpr int kHeaderBar = 50;
constexpr size_t kTextColours = 12;
constexpr auto kPoll = 10ms;
constexpr auto kGiveUp = 60s;

const char* const kStaticPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"font-family: sans-serif; margin: 24px\"><h1>A bare window</h1>"
    "<p>The first line of text on a static page.</p>"
    "<p>The second line of text on the same page.</p></body></html>";

// The bare window: the application's header bar and size, its WebKit folders, a static page.
int runBareWindow() {
  // Painted as the application chooses to paint on this machine.
  if (std::getenv("STARTUP_BENCH_TOOLKIT_PAINTING") == nullptr) tamberlow::shell::choosePainting();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "startup_window_bench: cannot open the display\n");
    return 1;
  }
  tamberlow::appdata::Inputs inputs = tamberlow::appdata::processInputs();
  auto paths = tamberlow::appdata::Paths(inputs);
  if (!paths) {
    std::fprintf(stderr, "startup_window_bench: %s\n", paths.error().text().c_str());
    return 1;
  }
  const std::string folder(tamberlow::app::WebViewFolderName);
  std::filesystem::create_directories(paths->Root + "/" + folder);
  std::filesystem::create_directories(paths->Cache + "/" + folder);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (paths->Root + "/" + folder).c_str(), "base-cache-directory",
      (paths->Cache + "/" + folder).c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Bare window");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kStaticPage, nullptr);
  gtk_main();
  return 0;
}

// A fresh home for a start, its folders made.
std::string freshHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamberlow-start-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  for (const char* sub : {"/.config", "/.local/share", "/.cache", "/run"}) {
    std::filesystem::create_directories(pattern + sub);
  }
  std::filesystem::permissions(pattern + "/run", std::filesystem::perms::owner_all);
  return pattern;
}

// The environment of a start: the display, a home of its own, the data folder, no gh, no
// session bus to hand over to.
std::vector<std::string> startEnvironment(const std::string& home, const std::string& data) {
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "TMPDIR", "STARTUP_BENCH_TOOLKIT_PAINTING"}) {
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  env.push_back("TAMBERLOW_DATA_DIR=" + data);
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/run/no-bus");
  return env;
}

struct Start {
  double mapped = -1;
  double text = -1;
};

// The viewable top-level window of a size a main window has, if one is mapped.
std::optional<XWindowAttributes> mainWindow(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<XWindowAttributes> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
        a.width >= 400 && a.height >= 300) {
      found = a;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Whether the window's page area holds a dozen colours.
bool textShown(Display* display, const XWindowAttributes& w) {
  const int top = w.y + kHeaderBar;
  const int screenW = DisplayWidth(display, DefaultScreen(display));
  const int screenH = DisplayHeight(display, DefaultScreen(display));
  const int x = std::max(0, w.x), y = std::max(0, top);
  const int width = std::min(w.x + w.width, screenW) - x;
  const int height = std::min(w.y + w.height, screenH) - y;
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::vector<unsigned long> colours;
  const bool packed = image->bits_per_pixel == 32;
  for (int row = 0; row < height && colours.size() < kTextColours; ++row) {
    const auto* line = reinterpret_cast<const uint32_t*>(image->data + row * image->bytes_per_line);
    for (int col = 0; col < width; ++col) {
      unsigned long p = packed ? (line[col] & 0xffffffu) : XGetPixel(image, col, row);
      if (std::find(colours.begin(), colours.end(), p) == colours.end()) {
        colours.push_back(p);
        if (colours.size() >= kTextColours) break;
      }
    }
  }
  const bool shown = colours.size() >= kTextColours;
  if (const char* dir = std::getenv("STARTUP_BENCH_SHOTS"); shown && dir && *dir) {
    // The frame judged to hold text, as a PPM file, for a look at what was counted.
    static int shot = 0;
    std::string path = fmt::format("{}/start-{:02}.ppm", dir, ++shot);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fprintf(f, "P6 %d %d 255\n", width, height);
      for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
          unsigned long p = XGetPixel(image, col, row);
          const unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                        static_cast<unsigned char>((p >> 8) & 0xff),
                                        static_cast<unsigned char>(p & 0xff)};
          std::fwrite(rgb, 1, 3, f);
        }
      }
      std::fclose(f);
    }
  }
  XDestroyImage(image);
  return shown;
}

// Starts the program and polls the screen until its text is on it; then ends it with SIGTERM.
Start measure(Display* display, const std::vector<std::string>& argv, const std::string& home,
              const std::string& data) {
  std::vector<std::string> env = startEnvironment(home, data);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const auto began = Clock::now();
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  const auto ms = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  };
  Start start;
  for (auto next = began; Clock::now() - began < kGiveUp; next += kPoll) {
    std::this_thread::sleep_until(next);
    std::optional<XWindowAttributes> w = mainWindow(display);
    if (!w) continue;
    if (start.mapped < 0) start.mapped = ms();
    if (textShown(display, *w)) {
      start.text = ms();
      break;
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  const auto end = Clock::now() + 20s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The window gone from the screen before the next start.
  const auto gone = Clock::now() + 10s;
  while (mainWindow(display) && Clock::now() < gone) std::this_thread::sleep_for(20ms);
  return start;
}

std::string spread(std::vector<double> xs, const char* unit) {
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return "none";
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}{}", xs.front(), unit[0] ? 0 : 2,
                     xs[xs.size() / 2], unit[0] ? 0 : 2, xs.back(), unit[0] ? 0 : 2, unit);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  return fmt::format("{:.2f}, {:.2f}, {:.2f}", l[0], l[1], l[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--bare") == 0) return runBareWindow();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tamberlow executable> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string app = std::filesystem::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "startup_window_bench: cannot open the display\n");
    return 1;
  }
  // A window destroyed while the screen is looked at is simply no longer there.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const std::string loadBefore = load();
  std::vector<Start> bare, first, later;
  std::vector<std::string> homes;
  for (int i = 0; i < rounds; ++i) {
    std::string bareHome = freshHome(), firstHome = freshHome(), laterHome = freshHome();
    homes.insert(homes.end(), {bareHome, firstHome, laterHome});
    bare.push_back(measure(display, {self, "--bare"}, bareHome, bareHome + "/data"));
    first.push_back(measure(display, {app}, firstHome, firstHome + "/data"));
    later.push_back(measure(display, {app}, laterHome, firstHome + "/data"));
    std::fprintf(
        stderr, "round %d: bare %.0f/%.0f ms, first start %.0f/%.0f ms, later start %.0f/%.0f ms\n",
        i + 1, bare.back().mapped, bare.back().text, first.back().mapped, first.back().text,
        later.back().mapped, later.back().text);
  }
  XCloseDisplay(display);
  for (const std::string& home : homes) std::filesystem::remove_all(home);

  auto times = [](const std::vector<Start>& s, double Start::*field) {
    std::vector<double> out;
    for (const Start& x : s) {
      if (x.*field >= 0) out.push_back(x.*field);
    }
    return out;
  };
  auto ratios = [&](const std::vector<Start>& s, double Start::*field) {
    std::vector<double> out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i].*field >= 0 && bare[i].*field > 0) out.push_back(s[i].*field / bare[i].*field);
    }
    return out;
  };
  std::printf(
      "Window and first screen from exec, %d alternated rounds (load %s before, %s after), "
      "min / median / max:\n",
      rounds, loadBefore.c_str(), load().c_str());
  std::printf("  bare window, static page: mapped %s, text on screen %s\n",
              spread(times(bare, &Start::mapped), " ms").c_str(),
              spread(times(bare, &Start::text), " ms").c_str());
  for (const auto& [name, starts] : {std::pair{"first start (a new data folder)", &first},
                                     std::pair{"later start (the same data folder)", &later}}) {
    const auto mapped = ratios(*starts, &Start::mapped), text = ratios(*starts, &Start::text);
    std::printf("  Tamberlow, %s: mapped %s, text on screen %s\n", name,
                spread(times(*starts, &Start::mapped), " ms").c_str(),
                spread(times(*starts, &Start::text), " ms").c_str());
    std::printf(
        "    pairwise / the bare window: mapped %s (goal: median at most 1.20, %s), "
        "text %s (goal: median at most 1.20, %s)\n",
        spread(mapped, "").c_str(), median(mapped) <= 1.2 ? "met" : "not met",
        spread(text, "").c_str(), median(text) <= 1.2 ? "met" : "not met");
  }
  return 0;
}
