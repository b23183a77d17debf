#include "internal/shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"
#include "internal/shell/bridge.h"
#include "internal/shell/color_scheme.h"

namespace tamberlow::shell {

namespace {

// How long the end of run waits for calls that are still running.
constexpr auto kCallGrace = std::chrono::seconds(10);

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";

// Focuses the page's first control (the last with `false`), as the page's own Tab would from
// outside it; inside an open modal dialog only the dialog's controls count.
constexpr const char* kFocusEdgeScript = R"JS((forward) => {
  const scope = document.querySelector('dialog:modal') ?? document;
  const controls = [...scope.querySelectorAll(
    'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]',
  )].filter((el) => el.tabIndex >= 0 && !el.disabled && !el.closest('[inert]') && el.getClientRects().length > 0);
  const target = forward ? controls[0] : controls[controls.length - 1];
  if (target) target.focus({ focusVisible: true });
})JS";

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return status >= 500 ? "Internal Server Error" : "";
  }
}

// Queues `fn` on the main loop's thread, always as a source of its own (never run in place,
// so no caller runs toolkit code on its own thread and calls keep their order).
void invokeOnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gerrorText(GError* err) {
  return err != nullptr && err->message != nullptr ? err->message : "unknown error";
}

}  // namespace

struct Shell::Impl : Runtime, std::enable_shared_from_this<Shell::Impl> {
  explicit Impl(Options o) : options(std::move(o)) {
    auto [c, cancel] = base::withCancel(base::Context::background());
    ctx = c;
    cancelCtx = cancel;
    if (auto t = base::randomHex(16)) {
      token = *t;
    } else {
      tokenError = base::wrap("make page token", t.error());
    }
    AssetHandler files = embeddedFileServer(options.assets, options.contentSecurityPolicy);
    assetHandler = options.middleware ? options.middleware(files) : files;
  }

  // ---- Runtime -------------------------------------------------------------------------

  void emit(std::string_view name, const base::json::Value* payload) override {
    PageTask t;
    t.isEvent = true;
    t.name = std::string(name);
    // JSON text is never empty, so an empty payload text stands for none.
    if (payload != nullptr) t.payload = base::json::dump(*payload);
    enqueue(std::move(t));
  }

  void runScript(std::string script) override {
    PageTask t;
    t.script = std::move(script);
    enqueue(std::move(t));
  }

  void show() override {
    onMain([](Impl& s) {
      if (s.window == nullptr) return;
      gtk_widget_show(s.window);
      gtk_window_present(GTK_WINDOW(s.window));
    });
  }
  void unminimise() override {
    onMain([](Impl& s) {
      if (s.window != nullptr) gtk_window_deiconify(GTK_WINDOW(s.window));
    });
  }
  void minimise() override {
    onMain([](Impl& s) {
      if (s.window != nullptr) gtk_window_iconify(GTK_WINDOW(s.window));
    });
  }
  void toggleMaximise() override {
    onMain([](Impl& s) { s.toggleMaximiseNow(); });
  }
  void quit() override {
    onMain([](Impl& s) {
      if (s.app != nullptr) g_application_quit(G_APPLICATION(s.app));
    });
  }
  base::Status openURL(std::string_view url) override {
    if (auto ok = checkOpenURL(url); !ok) return ok;
    onMain([u = std::string(url)](Impl& s) { (void)s.launchURL(u); });
    return {};
  }
  void addApplicationMenuItem(MenuItem item) override {
    onMain([item = std::move(item)](Impl& s) mutable { s.addMenuItemNow(std::move(item)); });
  }
  bool postToMainThread(std::function<void()> work) override {
    if (closed.load()) return false;
    onMain([work = std::move(work)](Impl&) { work(); });
    return true;
  }

  bool runOnMainThreadAndWait(std::function<void()> work) override {
    if (closed.load()) return false;
    if (g_main_context_is_owner(g_main_context_default())) {
      work();
      return true;
    }
    auto wait = std::make_shared<MainWait>();
    {
      // The end of the loop releases the waits under this lock, so none slips in after it.
      std::lock_guard lock(waitsMu);
      if (closed.load()) return false;
      waits.push_back(wait);
    }
    // An idle source still queued when the loop ends is never dispatched: the release at the
    // end answers its caller.
    invokeOnMain([self = shared_from_this(), wait, work = std::move(work)] {
      {
        std::lock_guard lock(self->waitsMu);
        if (wait->finished) return;
        wait->started = true;
      }
      work();
      self->finishWait(wait, true);
    });
    std::unique_lock lock(waitsMu);
    waitsCv.wait(lock, [&] { return wait->finished; });
    return wait->ran;
  }

  std::string buildType() const override { return options.buildType; }
  std::string pageOrigin() const override { return std::string(PageOrigin); }

  // ---- main-thread helpers --------------------------------------------------------------

  struct MainWait {
    bool started = false;   // guarded by waitsMu
    bool finished = false;  // guarded by waitsMu
    bool ran = false;       // guarded by waitsMu
  };

  void finishWait(const std::shared_ptr<MainWait>& wait, bool ran) {
    std::lock_guard lock(waitsMu);
    wait->finished = true;
    wait->ran = ran;
    std::erase(waits, wait);
    waitsCv.notify_all();
  }

  // The main loop has ended (or never ran): nothing more reaches the window, the page or the
  // main thread, and calls waiting for the main thread are released.
  void endMainLoop() {
    std::lock_guard lock(waitsMu);
    closed = true;
    std::erase_if(waits, [](const std::shared_ptr<MainWait>& w) {
      if (w->started) return false;
      w->finished = true;
      return true;
    });
    waitsCv.notify_all();
  }

  void onMain(std::function<void(Impl&)> fn) {
    if (closed.load()) return;
    invokeOnMain([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->closed.load()) fn(*self);
    });
  }

  struct PageTask {
    bool isEvent = false;
    std::string name;
    std::string payload;
    std::string script;
  };

  void enqueue(PageTask t) {
    if (closed.load()) return;
    bool schedule = false;
    {
      std::lock_guard lock(queueMu);
      pageTasks.push_back(std::move(t));
      if (!drainScheduled) {
        drainScheduled = true;
        schedule = true;
      }
    }
    if (schedule) onMain([](Impl& s) { s.drainPageTasks(); });
  }

  void drainPageTasks() {
    std::deque<PageTask> tasks;
    {
      std::lock_guard lock(queueMu);
      tasks.swap(pageTasks);
      drainScheduled = false;
    }
    for (PageTask& t : tasks) {
      if (webView == nullptr) continue;
      if (t.isEvent) {
        // Event names are the application's constants; one that is no text is dropped.
        if (!g_utf8_validate(t.name.data(), static_cast<gssize>(t.name.size()), nullptr)) continue;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(t.name.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(t.payload.c_str()));
        webkit_web_view_call_async_javascript_function(
            webView, eventScript.c_str(), static_cast<gssize>(eventScript.size()),
            g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
      } else {
        webkit_web_view_evaluate_javascript(webView, t.script.c_str(),
                                            static_cast<gssize>(t.script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    }
  }

  void toggleMaximiseNow() {
    if (window == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  base::Status launchURL(const std::string& url) {
    if (options.testHook) {
      options.testHook->openURL(url);
      return {};
    }
    GError* err = nullptr;
    gboolean ok = window != nullptr ? gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(),
                                                             GDK_CURRENT_TIME, &err)
                                    : g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    if (!ok) {
      std::string text = "open link in browser: " + gerrorText(err);
      g_clear_error(&err);
      return base::fail(text);
    }
    return {};
  }

  void addMenuItemNow(MenuItem item) {
    if (appMenu == nullptr || app == nullptr || item.id.empty()) return;
    if (g_action_map_lookup_action(G_ACTION_MAP(app), item.id.c_str()) != nullptr) return;
    auto* activate = new std::function<void()>(std::move(item.activate));
    GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          auto* fn = static_cast<std::function<void()>*>(data);
          if (*fn) (*fn)();
        }),
        activate,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    int count = g_menu_model_get_n_items(G_MENU_MODEL(appMenu));
    std::string detailed = "app." + item.id;
    g_menu_insert(appMenu, count < 1 ? count : 1, item.label.c_str(), detailed.c_str());
  }

  // ---- calls from the page ----------------------------------------------------------------

  bool pageOnAppOrigin() const {
    const char* uri = webView != nullptr ? webkit_web_view_get_uri(webView) : nullptr;
    return uri != nullptr && isAppURI(uri);
  }

  void handleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (closed.load()) {
      webkit_script_message_reply_return_error_message(reply, "the window is closing");
      return;
    }
    if (!pageOnAppOrigin()) {
      webkit_script_message_reply_return_error_message(reply, "page message refused");
      return;
    }
    char* json = jsc_value_to_json(value, 0);
    auto message = parsePageMessage(json != nullptr ? json : "", token);
    g_free(json);
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().text().c_str());
      return;
    }
    JSCContext* jsContext = jsc_value_get_context(value);
    if (message->kind == "runtime") {
      auto result = runtimeCall(*message);
      if (result) {
        JSCValue* v = jsc_value_new_string(jsContext, "null");
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().text().c_str());
      }
      return;
    }
    auto op = options.operations.find(message->name);
    if (op == options.operations.end()) {
      std::string text = "unknown operation " + base::cutInput(message->name);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      return;
    }
    startCall(op->second, std::move(*message), webkit_script_message_reply_ref(reply),
              JSC_CONTEXT(g_object_ref(jsContext)));
  }

  base::Status runtimeCall(const PageMessage& m) {
    if (m.name == "quit") {
      if (app != nullptr) g_application_quit(G_APPLICATION(app));
      return {};
    }
    if (m.name == "minimise") {
      if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
      return {};
    }
    if (m.name == "toggleMaximise") {
      toggleMaximiseNow();
      return {};
    }
    if (m.name == "setTheme") {
      auto args = base::json::parse(m.argsJson);
      std::optional<ThemeChoice> choice;
      if (args && args->size() == 1 && (*args)[0].is_string()) {
        choice = parseThemeChoice((*args)[0].get<std::string>());
      }
      if (!choice) return base::fail("setTheme takes one of system, dark or light");
      themeChoice = *choice;
      applyWindowTheme();
      return {};
    }
    if (m.name == "openURL") {
      auto args = base::json::parse(m.argsJson);
      if (!args || args->size() != 1 || !(*args)[0].is_string()) {
        return base::fail("openURL takes one link");
      }
      std::string url = (*args)[0].get<std::string>();
      if (auto ok = checkOpenURL(url); !ok) return ok;
      return launchURL(url);
    }
    return base::fail("unknown runtime service " + base::cutInput(m.name));
  }

  // Runs one bound operation on a thread of its own; the answer goes back on the main thread.
  void startCall(OperationFunc fn, PageMessage message, WebKitScriptMessageReply* reply,
                 JSCContext* jsContext) {
    beginTask();
    auto self = shared_from_this();
    std::thread([self, fn = std::move(fn), message = std::move(message), reply, jsContext] {
      base::Expected<std::string> answer = base::fail("operation did not answer");
      try {
        auto args = base::json::parse(message.argsJson);
        if (!args) {
          answer = base::fail("malformed page message");
        } else if (auto result = fn(*args)) {
          answer = base::json::dump(*result);
        } else {
          answer = base::fail(result.error());
        }
      } catch (const std::exception& e) {
        answer = base::fail(message.name + " failed: " + e.what());
      } catch (...) {
        answer = base::fail(message.name + " failed");
      }
      invokeOnMain([self, reply, jsContext, answer = std::move(answer)] {
        if (!self->closed.load()) {
          if (answer) {
            JSCValue* v = jsc_value_new_string(jsContext, answer->c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
          } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().text().c_str());
          }
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsContext);
      });
      self->endTask();
    }).detach();
  }

  void beginTask() {
    std::lock_guard lock(tasksMu);
    ++runningTasks;
  }
  void endTask() {
    std::lock_guard lock(tasksMu);
    --runningTasks;
    tasksCv.notify_all();
  }
  void waitTasks(std::chrono::steady_clock::duration grace) {
    std::unique_lock lock(tasksMu);
    tasksCv.wait_for(lock, grace, [&] { return runningTasks == 0; });
  }

  void runDomReady() {
    if (!options.domReady) return;
    beginTask();
    std::thread([self = shared_from_this()] {
      // The thread's edge: what the hook throws ends only this page load's work.
      if (std::optional<base::Error> thrown =
              base::catchAtEdge("page ready", [&] { self->options.domReady(self->ctx); })) {
        std::fprintf(stderr, "tamberlow: %s\n", thrown->text().c_str());
      }
      self->endTask();
    }).detach();
  }

  // ---- assets ----------------------------------------------------------------------------

  void serve(WebKitURISchemeRequest* request) {
    AssetRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A path that does not decode, or another host on the app scheme, is answered as a missing
    // file (a path that is not clean never names one), with the same headers.
    req.path = "//";
    if (uri != nullptr && isAppURI(uri)) {
      const char* rawPath = webkit_uri_scheme_request_get_path(request);
      if (rawPath == nullptr || *rawPath == '\0') rawPath = "/";
      if (char* path = g_uri_unescape_string(rawPath, nullptr)) {
        req.path = path;
        g_free(path);
        if (!req.path.starts_with("/")) req.path = "//";
      }
    }
    AssetResponse resp;
    assetHandler(req, resp);

    GInputStream* stream;
    if (resp.ownedBody) {
      auto* keep = new std::shared_ptr<const std::string>(resp.ownedBody);
      GBytes* bytes = g_bytes_new_with_free_func(
          resp.body.data(), resp.body.size(),
          [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    } else {
      stream = g_memory_input_stream_new_from_data(resp.body.data(),
                                                   static_cast<gssize>(resp.body.size()), nullptr);
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status),
                                          reasonPhrase(resp.status));
    std::string type = resp.headers.get("Content-Type").value_or("application/octet-stream");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool hasType = false;
    for (const auto& [name, value] : resp.headers.entries()) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) hasType = true;
    }
    if (!hasType) soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- colour scheme -----------------------------------------------------------------------

  // The desktop's scheme, which the page's own choice overrides while it fixes one.
  void applyColorScheme(ColorScheme scheme) {
    desktopScheme = scheme;
    applyWindowTheme();
  }

  void applyWindowTheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // Setting it reloads the whole theme, even to the value it has: only a change is set.
    const gboolean dark = windowPrefersDark(themeChoice, desktopScheme) ? TRUE : FALSE;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (current != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  void followColorScheme() {
    // GNOME's own setting first (where its schema is installed); the settings portal, when it
    // answers, takes over.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr
                                  ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE)
                                  : nullptr;
    if (schema != nullptr) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        interfaceSettings = g_settings_new(kGnomeInterface);
        auto apply = +[](GSettings* s, const char*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          if (self->portalAnswered) return;
          char* v = g_settings_get_string(s, "color-scheme");
          self->applyColorScheme(colorSchemeFromGSettings(v != nullptr ? v : ""));
          g_free(v);
        };
        g_signal_connect(interfaceSettings, "changed::color-scheme", G_CALLBACK(apply), this);
        apply(interfaceSettings, "color-scheme", this);
      }
      g_settings_schema_unref(schema);
    }
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kPortalBus,
        kPortalPath, kPortalSettings, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(res, nullptr);
          if (proxy == nullptr || self->closed.load()) {
            if (proxy != nullptr) g_object_unref(proxy);
            return;
          }
          self->portal = proxy;
          g_signal_connect(
              proxy, "g-signal",
              G_CALLBACK(
                  +[](GDBusProxy*, const char*, const char* signal, GVariant* params, gpointer d) {
                    if (g_strcmp0(signal, "SettingChanged") != 0) return;
                    const char* ns = nullptr;
                    const char* key = nullptr;
                    GVariant* value = nullptr;
                    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                    auto* me = static_cast<Impl*>(d);
                    if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0 &&
                        g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
                      me->portalAnswered = true;
                      me->applyColorScheme(colorSchemeFromPortal(g_variant_get_uint32(value)));
                    }
                    if (value != nullptr) g_variant_unref(value);
                  }),
              self);
          g_dbus_proxy_call(
              proxy, "Read", g_variant_new("(ss)", kAppearance, "color-scheme"),
              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
              +[](GObject* src, GAsyncResult* r, gpointer d) {
                GVariant* out = g_dbus_proxy_call_finish(G_DBUS_PROXY(src), r, nullptr);
                if (out == nullptr) return;
                auto* me = static_cast<Impl*>(d);
                GVariant* v = nullptr;
                g_variant_get(out, "(v)", &v);
                // Read answers a variant inside a variant.
                while (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
                  GVariant* inner = g_variant_get_variant(v);
                  g_variant_unref(v);
                  v = inner;
                }
                if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) &&
                    !me->closed.load()) {
                  me->portalAnswered = true;
                  me->applyColorScheme(colorSchemeFromPortal(g_variant_get_uint32(v)));
                }
                if (v != nullptr) g_variant_unref(v);
                g_variant_unref(out);
              },
              self);
        },
        this);
  }

  // ---- the window --------------------------------------------------------------------------

  void buildWindow() {
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (options.minWidth > 0 || options.minHeight > 0) {
      GdkGeometry hints{};
      hints.min_width = options.minWidth;
      hints.min_height = options.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    // The one title bar: the window title, the application menu and the window buttons the
    // desktop's decoration layout asks for, in its order (no layout of our own is set).
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), options.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    appMenu = g_menu_new();
    g_menu_append(appMenu, "About", "app.about");
    g_menu_append(appMenu, "Quit", "app.quit");
    GtkWidget* menuButton = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), G_MENU_MODEL(appMenu));
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menuButton), TRUE);
    gtk_button_set_image(GTK_BUTTON(menuButton),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(menuButton, "Application menu");
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), menuButton);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());

    GActionEntry entries[] = {
        {"about",
         +[](GSimpleAction*, GVariant*, gpointer data) {
           static_cast<Impl*>(data)->showAbout();
         },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"quit",
         +[](GSimpleAction*, GVariant*, gpointer data) {
           auto* self = static_cast<Impl*>(data);
           g_application_quit(G_APPLICATION(self->app));
         },
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), this);
    const char* quitAccels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quitAccels);

    // The web view: its own context with the app scheme, no inspector outside dev builds. Its
    // data and cache go only where the options say (WebKit's own default is a folder named
    // after the program in the user's data and cache folders).
    WebKitWebsiteDataManager* data =
        options.websiteDataDirectory.empty() || options.websiteCacheDirectory.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", options.websiteDataDirectory.c_str(),
                  "base-cache-directory", options.websiteCacheDirectory.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_automation_allowed(context, FALSE);
    std::string scheme(AppScheme);
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Impl*>(self)->serve(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.buildType == "dev");
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.consoleToStdout);

    webView =
        options.testHook
            ? WEBKIT_WEB_VIEW(options.testHook->makeWebView(context))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    webkit_web_view_set_settings(webView, settings);
    g_object_unref(settings);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webView);
    std::string handler(MessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->handleMessage(value, reply);
                       return TRUE;
                     }),
                     this);

    g_signal_connect(webView, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self)->runDomReady();
                     }),
                     this);
    g_signal_connect(webView, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return decidePolicy(decision, type); }),
                     nullptr);
    g_signal_connect(webView, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(
        webView, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
          static_cast<Impl*>(self)->reloadAfterCrash(view);
        }),
        this);
    // Tab between the title bar and the page. GTK's own move into the view would focus the view
    // with no control of the page focused, a stop that shows nothing: a Tab from outside lands
    // on the page's first control (Shift+Tab: its last) instead. When the page hands focus on
    // past its last control, the view also gives the same key press back to the window as not
    // handled; the window must not move focus a second time for it.
    g_signal_connect(webView, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->lastViewKey = event->time;
                       return FALSE;
                     }),
                     this);
    // A click puts the tooltip away until the pointer reaches another element, as browsers
    // do: the view would show the pressed element's tooltip again at the next small move, over
    // the view the click opened. The view turns tooltips back on when its tooltip changes.
    g_signal_connect(webView, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* view, GdkEventButton*, gpointer) -> gboolean {
                       gtk_widget_set_has_tooltip(view, FALSE);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        webView, "focus",
        G_CALLBACK(+[](GtkWidget* view, GtkDirectionType direction, gpointer self) -> gboolean {
          return static_cast<Impl*>(self)->moveFocus(view, direction);
        }),
        this);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                       auto* me = static_cast<Impl*>(self);
                       bool tab = event->keyval == GDK_KEY_Tab ||
                                  event->keyval == GDK_KEY_ISO_Left_Tab ||
                                  event->keyval == GDK_KEY_KP_Tab;
                       return tab && me->handedOnKey != 0 && event->time == me->handedOnKey;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* me = static_cast<Impl*>(self);
                       me->window = nullptr;
                       me->webView = nullptr;
                     }),
                     this);
  }

  // The page's runtime script, naming the bound operations; before the page's first load.
  void installPageScript() {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webView);
    PageScriptConfig config;
    config.bindingName = options.bindingName;
    for (const auto& [name, fn] : options.operations) {
      if (fn) config.operations.push_back(name);
    }
    config.token = token;
    config.buildType = options.buildType;
    std::string script = pageRuntimeScript(config);
    std::string allow = std::string(PageURL) + "*";
    const char* allowList[] = {allow.c_str(), nullptr};
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
  }

  // The view's part in the window's Tab order; true when it has dealt with the move.
  bool moveFocus(GtkWidget* view, GtkDirectionType direction) {
    if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return false;
    if (gtk_widget_has_focus(view)) {
      // The page hands focus on; GTK moves it to the next widget.
      handedOnKey = lastViewKey;
      return false;
    }
    // Only a key press moves into the page's controls; the window's first focus is the view's.
    GdkEvent* current = gtk_get_current_event();
    bool byKey = current != nullptr && current->type == GDK_KEY_PRESS;
    if (current != nullptr) gdk_event_free(current);
    if (!byKey) return false;
    gtk_widget_grab_focus(view);
    std::string call = std::string("(") + kFocusEdgeScript + ")(" +
                       (direction == GTK_DIR_TAB_FORWARD ? "true" : "false") + ")";
    webkit_web_view_evaluate_javascript(webView, call.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return true;
  }

  // The About window: the icon, the name and version, the one-line description and the licence
  // with the notices. One at a time: a second request presents the one that is open.
  void showAbout() {
    if (about != nullptr) {
      gtk_window_present(GTK_WINDOW(about));
      return;
    }
    about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, options.title.c_str());
    gtk_about_dialog_set_version(dialog, options.version.c_str());
    gtk_about_dialog_set_comments(dialog, options.aboutComments.c_str());
    if (!options.aboutLicense.empty()) {
      gtk_about_dialog_set_license(dialog, options.aboutLicense.c_str());
      gtk_about_dialog_set_wrap_license(dialog, TRUE);
    }
    GdkPixbuf* largest = nullptr;
    GList* icons = gtk_window_get_default_icon_list();
    for (GList* l = icons; l != nullptr; l = l->next) {
      auto* p = GDK_PIXBUF(l->data);
      if (largest == nullptr || gdk_pixbuf_get_width(p) > gdk_pixbuf_get_width(largest)) largest = p;
    }
    if (largest != nullptr) {
      GdkPixbuf* logo = gdk_pixbuf_scale_simple(largest, 128, 128, GDK_INTERP_BILINEAR);
      gtk_about_dialog_set_logo(dialog, logo);
      g_object_unref(logo);
    }
    g_list_free(icons);
    if (window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    g_signal_connect(about, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->about = nullptr;
                     }),
                     this);
    gtk_widget_show(about);
  }

  // A crashed page is loaded again, unless it keeps crashing (three times within a minute).
  void reloadAfterCrash(WebKitWebView* view) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(crashes, [&](auto t) { return now - t > std::chrono::minutes(1); });
    crashes.push_back(now);
    if (crashes.size() <= 3) webkit_web_view_reload(view);
  }

  // Navigations stay on the app origin; new windows are never opened; responses that the view
  // cannot show are not downloaded.
  static gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri != nullptr && isAppURI(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }

  void activate() {
    if (window != nullptr) {
      gtk_window_present(GTK_WINDOW(window));
      return;
    }
    buildWindow();
    followColorScheme();
    if (options.beforeShow) {
      if (base::Status ready = options.beforeShow(options); !ready) {
        startError = ready.error();
        g_application_quit(G_APPLICATION(app));
        return;
      }
    }
    installPageScript();
    if (options.startup) options.startup(ctx);
    // The page starts loading (its web process starting) while the window is shown.
    std::string url =
        std::string(PageOrigin) + (options.startPath.starts_with('/') ? options.startPath : "/");
    webkit_web_view_load_uri(webView, url.c_str());
    gtk_widget_show_all(window);
  }

  base::Status runLoop() {
    if (tokenError) {
      endMainLoop();
      return base::fail(*tokenError);
    }
    if (options.instance == nullptr) {
      g_set_prgname(options.programName.c_str());
      g_set_application_name(options.title.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      endMainLoop();
      return base::fail("open display: cannot connect to the window system");
    }
    if (options.instance != nullptr && options.instance->application() != nullptr) {
      app = GTK_APPLICATION(g_object_ref(options.instance->application()));
    } else {
      app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    }
    setApplicationIcon(options.iconPngs);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Impl*>(self)->activate();
                     }),
                     this);
    // A termination request ends the main loop the way closing the window does, so the
    // shutdown hook still runs.
    std::vector<guint> signalSources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signalSources.push_back(g_unix_signal_add(
          sig,
          +[](gpointer self) -> gboolean {
            auto* me = static_cast<Impl*>(self);
            if (me->app != nullptr) g_application_quit(G_APPLICATION(me->app));
            return G_SOURCE_CONTINUE;
          },
          this));
    }
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    for (guint id : signalSources) g_source_remove(id);

    // The main loop has ended: nothing more reaches the window or the page.
    endMainLoop();
    if (options.shutdown) options.shutdown(ctx);
    cancelCtx();
    waitTasks(kCallGrace);
    if (about != nullptr) gtk_widget_destroy(about);
    if (window != nullptr) gtk_widget_destroy(window);
    if (interfaceSettings != nullptr) g_clear_object(&interfaceSettings);
    if (portal != nullptr) g_clear_object(&portal);
    g_clear_object(&appMenu);
    g_clear_object(&app);
    if (startError) return base::fail(*startError);
    if (status != 0) return base::fail("window shell ended with status " + std::to_string(status));
    return {};
  }

  Options options;
  base::Context ctx = base::Context::background();
  base::CancelFunc cancelCtx;
  std::string token;
  std::optional<base::Error> tokenError;
  std::optional<base::Error> startError;  // what the window waited for before it showed
  AssetHandler assetHandler;
  std::string eventScript = eventDeliveryScript();
  std::atomic<bool> closed{false};

  // Main thread only.
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* about = nullptr;
  WebKitWebView* webView = nullptr;
  GMenu* appMenu = nullptr;
  guint32 lastViewKey = 0;  // the time of the last key press the view was given
  guint32 handedOnKey = 0;  // the key press with which the page last handed focus on
  GSettings* interfaceSettings = nullptr;
  GDBusProxy* portal = nullptr;
  bool portalAnswered = false;
  ColorScheme desktopScheme = ColorScheme::NoPreference;
  ThemeChoice themeChoice = ThemeChoice::System;
  std::vector<std::chrono::steady_clock::time_point> crashes;

  std::mutex queueMu;
  std::deque<PageTask> pageTasks;  // guarded by queueMu
  bool drainScheduled = false;     // guarded by queueMu

  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int runningTasks = 0;  // guarded by tasksMu

  std::mutex waitsMu;
  std::condition_variable waitsCv;
  std::vector<std::shared_ptr<MainWait>> waits;  // guarded by waitsMu: calls waiting for the loop
};

base::Status openWithDefaultApplication(const std::string& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string text = gerrorText(err);
    g_clear_error(&err);
    return base::fail(text);
  }
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    std::string text = gerrorText(err);
    g_clear_error(&err);
    return base::fail(text);
  }
  return {};
}

Shell::Shell(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Shell::~Shell() { impl_->endMainLoop(); }

std::shared_ptr<Runtime> Shell::runtime() const { return impl_; }

base::Status Shell::run() { return impl_->runLoop(); }

}  // namespace tamberlow::shell
