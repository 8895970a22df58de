// WindowHost on GTK 3 and WebKitGTK 4.1.
//
// The web view gets its own WebKitWebContext (website data in the app's
// directories), the app scheme, a document-start user script that defines
// the command bridge (injected only into the app's own origin, top frame),
// and a script message handler with replies that carries the bridge's calls.
// With `automation`, WebKitWebDriver may drive this very view.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/origins.h"
#include "lib/identity/app_identity.h"
#include "lib/page/url_policy.h"
#include "lib/platform/window_host.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

constexpr char kMessageHandler[] = "velmo";

void runPosted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
}

void postToMain(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        runPosted(data);
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A bridge call's reply. WebKit's reply object belongs to the main thread, so
// answers from workers hop there first. The JSON answer travels as text and
// the bridge script parses it: the page never evaluates anything native.
class GtkCommandReply : public CommandReply {
 public:
  GtkCommandReply(WebKitScriptMessageReply* reply, JSCContext* jsContext)
      : reply_(webkit_script_message_reply_ref(reply)), jsContext_(JSC_CONTEXT(g_object_ref(jsContext))) {}

  ~GtkCommandReply() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* jsContext = jsContext_;
    postToMain([reply, jsContext] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsContext);
    });
  }

  void resolve(const base::OrderedJson& value) override {
    if (replied_.exchange(true)) return;
    std::string text = base::encodeJson(value);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* jsContext = JSC_CONTEXT(g_object_ref(jsContext_));
    postToMain([reply, jsContext, text = std::move(text)] {
      JSCValue* json = jsc_value_new_string(jsContext, text.c_str());
      webkit_script_message_reply_return_value(reply, json);
      g_object_unref(json);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsContext);
    });
  }

  void reject(const std::string& message) override {
    if (replied_.exchange(true)) return;
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    postToMain([reply, message] {
      webkit_script_message_reply_return_error_message(reply, message.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* jsContext_;
  std::atomic<bool> replied_{false};
};

GdkRGBA rgba(unsigned rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

class GtkWindowHost : public WindowHost {
 public:
  Result<void> open(const WindowSettings& settings, WindowHandlers handlers) override;
  void run() override;
  void quit() override {
    postToMain([] { gtk_main_quit(); });
  }
  void post(std::function<void()> task) override { postToMain(std::move(task)); }
  void pickFile(const FileFilter& filter,
                std::function<void(Result<std::optional<std::string>>)> done) override;
  Result<void> openWithSystem(const std::string& url) override;
  void present(const std::string& activationToken) override {
    if (!window_) return;
    // The token is what lets a window manager that prevents focus stealing
    // give the window the focus; it also ends that start's launch feedback.
    if (!activationToken.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), activationToken.c_str());
    gtk_window_present(GTK_WINDOW(window_));
  }
  void dispatchPageEvent(const std::string& name, const std::string& detailJson) override;

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  bool isAppPage(const char* uri) const;
  void applyWindowGeometry();
  WebKitWebContext* makeWebContext();
  WebKitUserContentManager* makeContentManager();

  WindowSettings settings_;
  WindowHandlers handlers_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

bool GtkWindowHost::isAppPage(const char* uri) const {
  return uri && isWithinOrigin(uri, settings_.bridgeScriptOrigin);
}

void GtkWindowHost::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  SchemeResponse served;
  if (host->isAppPage(webkit_uri_scheme_request_get_uri(request))) {
    served = host->handlers_.serveScheme(webkit_uri_scheme_request_get_path(request));
  } else {
    served = SchemeResponse{404, "text/plain; charset=utf-8", "找不到该页面", {}};
  }
  auto* body = new std::string(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.mimeType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkWindowHost::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  auto commandReply = std::make_shared<GtkCommandReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    commandReply->reject("桌面命令格式无效");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const char* uri = webkit_web_view_get_uri(host->view_);
  host->handlers_.onMessage(uri ? uri : "", text ? text : "", commandReply);
  g_free(text);
  return TRUE;
}

NavigationKind navigationKind(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationKind::LinkClick;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationKind::FormSubmission;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationKind::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationKind::Reload;
    default: return NavigationKind::Other;  // scripts, dropped files and links, the app's own loads
  }
}

// The window only ever shows the app (url_policy.h): whatever leads
// elsewhere is refused, and a followed link opens with the system.
gboolean GtkWindowHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page's own origin and the one the bridge trusts (the development
  // server's under --dev), not all of base::kInterfaceOrigins: outside --dev
  // a page of the development server's address is not the app.
  const std::string appOrigins[] = {std::string(base::kShellSchemeOrigin), host->settings_.bridgeScriptOrigin};
  NavigationVerdict verdict = decideNavigation(uri ? uri : "", navigationKind(action),
                                               type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, appOrigins);
  if (verdict == NavigationVerdict::Allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenWithSystem && uri && host->handlers_.onExternalLink) {
    host->handlers_.onExternalLink(uri);
  }
  if (verdict == NavigationVerdict::Refuse) std::fprintf(stderr, "[velmo] refused a navigation away from the app\n");
  return TRUE;
}

void GtkWindowHost::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<GtkWindowHost*>(data)->view_;
                   }),
                   host);
}

WebKitWebContext* GtkWindowHost::makeWebContext() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", settings_.dataDir.c_str(), "base-cache-directory", settings_.cacheDir.c_str(), nullptr);
  WebKitWebContext* webContext = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page that lives as long as the app: no back-forward or page caches.
  webkit_web_context_set_cache_model(webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webContext, settings_.scheme.c_str(), onSchemeRequest, this, nullptr);
  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(webContext, TRUE);
    g_signal_connect(webContext, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }
  return webContext;
}

WebKitUserContentManager* GtkWindowHost::makeContentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string allowed = settings_.bridgeScriptOrigin + "/*";
  const char* allowList[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(settings_.bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::velmo", G_CALLBACK(onScriptMessage), this);
  return manager;
}

void GtkWindowHost::applyWindowGeometry() {
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  if (g_file_test(settings_.iconPath.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gtk_window_set_icon_from_file(GTK_WINDOW(window_), settings_.iconPath.c_str(), nullptr);
  }
  GdkGeometry hints{};
  hints.min_width = settings_.minWidth;
  hints.min_height = settings_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);

  char css[96];
  g_snprintf(css, sizeof css, "window { background-color: #%06x; }", settings_.backgroundRgb);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

Result<void> GtkWindowHost::open(const WindowSettings& settings, WindowHandlers handlers) {
  settings_ = settings;
  handlers_ = std::move(handlers);
  WebKitWebContext* webContext = makeWebContext();
  WebKitUserContentManager* manager = makeContentManager();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager", manager,
                                       "is-controlled-by-automation", settings_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  g_object_unref(webContext);
  // Composited rendering costs the web process about a third more memory and
  // buys nothing for a page of text and forms.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background = rgba(settings_.backgroundRgb);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* host = static_cast<GtkWindowHost*>(data);
                     if (host->window_) gtk_widget_destroy(host->window_);
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  applyWindowGeometry();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* host = static_cast<GtkWindowHost*>(data);
                     host->window_ = nullptr;
                     host->view_ = nullptr;
                     if (host->handlers_.onDestroyed) host->handlers_.onDestroyed();
                   }),
                   this);
  webkit_web_view_load_uri(view_, settings_.url.c_str());
  gtk_widget_show_all(window_);
  return {};
}

void GtkWindowHost::run() {
  // Ctrl-C in a terminal, a logout or `kill` end the app the ordinary way, so
  // the runtime is stopped rather than left to notice its parent is gone.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  gtk_main();
}

void GtkWindowHost::pickFile(const FileFilter& filter, std::function<void(Result<std::optional<std::string>>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* fileFilter = gtk_file_filter_new();
  gtk_file_filter_set_name(fileFilter, filter.name.c_str());
  for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(fileFilter, pattern.c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), fileFilter);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* callback = new std::function<void(Result<std::optional<std::string>>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     auto* finish = static_cast<std::function<void(Result<std::optional<std::string>>)>*>(data);
                     Result<std::optional<std::string>> choice = std::optional<std::string>();
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
                       char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) {
                         choice = std::optional<std::string>(path);
                       } else {
                         choice = Error("所选项目不是本地文件");
                       }
                       g_free(path);
                       if (file) g_object_unref(file);
                     }
                     (*finish)(std::move(choice));
                     delete finish;
                     g_object_unref(native);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result<void> GtkWindowHost::openWithSystem(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = "无法用系统打开链接：" + std::string(error ? error->message : "未知错误");
    g_clear_error(&error);
    return Error(message);
  }
  return {};
}

void GtkWindowHost::dispatchPageEvent(const std::string& name, const std::string& detailJson) {
  std::string script = "window.dispatchEvent(new CustomEvent(" + base::encodeJson(base::Json(name)) +
                       ", {detail: " + detailJson + "}));";
  postToMain([this, script = std::move(script)] {
    if (!view_ || !isAppPage(webkit_web_view_get_uri(view_))) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// The page is drawn by the CPU (hardware acceleration "never"), so the window
// process needs no graphics driver; left alone, GTK and WebKit each load one
// anyway (Mesa with its LLVM on a machine without a GPU: about 30 MiB and
// tens of milliseconds at start) just to ask it for a DMA-BUF device. Set
// before GTK starts and inherited by WebKit's processes; a value the user
// set wins.
// The page is drawn by the CPU (acceleration is off), so a graphics driver
// would only cost memory and start time. The user's own settings win.
void drawWithoutGraphicsDriver() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Naming the render device spares WebKit the graphics driver it would load
  // to find one; none is used without DMA-BUF buffers.
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent", FALSE);
}

}  // namespace

bool displayAvailable() { return gdk_display_get_default() != nullptr; }

std::unique_ptr<WindowHost> makeWindowHost(int& argc, char**& argv) {
  // The program class matches the desktop entry's StartupWMClass, so the
  // desktop shows the entry's name and icon for the window.
  g_set_prgname(std::string(kAppIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  drawWithoutGraphicsDriver();
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  return std::make_unique<GtkWindowHost>();
}

}  // namespace velmo::shell
