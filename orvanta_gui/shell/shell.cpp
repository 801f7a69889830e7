#include "shell.hpp"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <optional>
#include <nlohmann/json.hpp>

#include "event_queue.hpp"
#include "orvanta/json_text.hpp"
#include "orvanta/log/log.hpp"

namespace orvanta_gui::shell {
namespace {

constexpr std::string_view kTarget = "orvanta_gui::shell";
// The page object's message channel: window.webkit.messageHandlers.orvanta.
constexpr const char* kChannel = "orvanta";
// Events a stalled page may have waiting before new ones are refused.
constexpr std::size_t kEventCapacity = 8192;
// Events held for a page that does not listen yet: a page loads in about a second, in which
// the auto-connect sends a handful of announcements, one ladder (superseded) and trades.
constexpr std::size_t kHeldEvents = 1024;
constexpr std::size_t kHeldBytes = 4u << 20;
// The web process's memory limit for WebKit's memory pressure handler, in MB. By default it is
// the machine's RAM up to 3 GB, and caches are only released past a third of it: with a live
// ladder the web process then grows by its caches all day. With this limit they are released
// from about 100 MB (a third); a fresh window uses about 40 MB. WebKit never kills the process
// for it (no kill threshold is set).
constexpr guint kWebProcessMemoryLimitMb = 300;

using Task = std::function<void()>;

// Runs `task` on the main thread from the main loop, never inside the caller's own call, so
// a command answered at once and a title set from the main thread behave as from a worker.
void post_main(Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Task*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer p) { delete static_cast<Task*>(p); });
}

std::string reply_text(const CommandResult& result) {
  if (result) {
    if (!nlohmann::json::accept(*result)) return R"({"err":"the command's result is not JSON"})";
    return "{\"ok\":" + *result + "}";
  }
  nlohmann::json j{{"err", result.error()}};
  return orvanta::json_text(j);
}

// One page message waiting for its answer. Main thread only: WebKit's objects are not to be
// touched elsewhere.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  void send(const CommandResult& result) const {
    const std::string text = reply_text(result);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Shared by the copies of one invocation's `respond`: the first answer wins, and an
// invocation dropped unanswered still settles the page's promise.
class ReplyState {
 public:
  explicit ReplyState(PendingReply pending) : pending_(pending) {}
  ~ReplyState() {
    if (!answered_.exchange(true)) finish(std::unexpected(std::string("the command gave no answer")));
  }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  void answer(CommandResult result) {
    if (answered_.exchange(true)) return;
    finish(std::move(result));
  }

 private:
  void finish(CommandResult result) {
    post_main([pending = pending_, result = std::move(result)] { pending.send(result); });
  }
  PendingReply pending_;
  std::atomic<bool> answered_{false};
};

struct GtkDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// A string property of a page message; "" when it is missing or not a string.
std::string string_property(JSCValue* object, const char* name) {
  std::unique_ptr<JSCValue, GtkDeleter> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  gchar* text = jsc_value_to_string(value.get());
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace

struct Shell::Impl : AppHandle, std::enable_shared_from_this<Shell::Impl> {
  Config config;
  CommandHandler handler;
  // Made once the configuration is known, before anything can emit.
  std::optional<EventQueue> events;
  std::atomic<bool> window_open{false};
  std::shared_ptr<Window> main_window;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkPixbuf* icon = nullptr;
  PageGate gate;

  orvanta::Result<void> emit(std::string_view event, std::string payload_json) override {
    switch (events->push(std::string(event), std::move(payload_json))) {
      case EventQueue::Push::full:
        return orvanta::fail("event queue full");
      case EventQueue::Push::held:
        break;
      case EventQueue::Push::schedule:
        schedule_drain();
        break;
      case EventQueue::Push::queued:
        break;
    }
    return {};
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    return label == config.window.label ? main_window : nullptr;
  }

  void schedule_drain() {
    post_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain_events();
    });
  }

  // Main thread: after every change of the gate.
  void update_listening() {
    if (events->set_listening(gate.listening())) schedule_drain();
  }

  void drain_events() {
    auto batch = events->take();
    if (view == nullptr || batch.empty()) return;
    auto pairs = nlohmann::json::array();
    for (auto& e : batch) pairs.push_back({std::move(e.name), std::move(e.payload_json)});
    // Texts travel as JSON string literals and are parsed by the page object, so no payload
    // can become code.
    const std::string script = "window.__ORVANTA__&&window.__ORVANTA__.__dispatch(" +
                               orvanta::json_text(pairs) + ");";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto* js = jsc_value_get_context(message);
    auto state = std::make_shared<ReplyState>(
        PendingReply{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(js))});
    auto respond = [state](CommandResult result) { state->answer(std::move(result)); };

    // The page object's report that the page's scripts have run: the shell's own message.
    if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "ready")) {
      gate.page_ready();
      update_listening();
      return respond(CommandResult("null"));
    }

    // The arguments go on as the page sent them: the command handler owns their rules.
    std::string name;
    std::string args;
    if (jsc_value_is_object(message)) {
      name = string_property(message, "cmd");
      args = string_property(message, "args");
    }
    if (name.empty()) return respond(std::unexpected(std::string("invalid invocation: no command name")));

    Invocation invocation{std::move(args), shared_from_this(), main_window, respond};
    bool handled = false;
    try {
      handled = handler && handler(name, invocation);
    } catch (const std::exception& e) {
      return respond(std::unexpected("command " + name + " failed: " + e.what()));
    }
    if (!handled) respond(std::unexpected("command " + name + " not found"));
  }
};

namespace {

class MainWindow final : public Window {
 public:
  explicit MainWindow(std::weak_ptr<Shell::Impl> impl) : impl_(std::move(impl)) {}

  orvanta::Result<void> set_title(std::string title) override {
    return on_main([title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
  }
  orvanta::Result<void> set_always_on_top(bool enabled) override {
    return on_main([enabled](GtkWindow* w) { gtk_window_set_keep_above(w, enabled); });
  }
  orvanta::Result<void> close() override {
    return on_main([](GtkWindow* w) { gtk_window_close(w); });
  }

 private:
  orvanta::Result<void> on_main(std::function<void(GtkWindow*)> change) {
    auto impl = impl_.lock();
    if (!impl || !impl->window_open) return orvanta::fail("the window is closed");
    post_main([weak = impl_, change = std::move(change)] {
      if (auto self = weak.lock(); self && self->window) change(GTK_WINDOW(self->window));
    });
    return {};
  }
  std::weak_ptr<Shell::Impl> impl_;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto impl = static_cast<std::weak_ptr<Shell::Impl>*>(data)->lock();
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = impl ? std::string_view(impl->config.default_document) : path;
  const PageFile* file = nullptr;
  if (impl)
    for (const auto& f : impl->config.files)
      if (f.key == path) file = &f;
  auto fail = [&](int code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (file == nullptr) return fail(G_IO_ERROR_NOT_FOUND, "no page file " + std::string(path));
  auto body = decompress(file->brotli);
  if (!body) return fail(G_IO_ERROR_FAILED, "page file " + std::string(path) + ": " + body.error().text);

  const std::string mime(content_type_for(path));
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The headers replace the content type set above; without it again, nosniff refuses the
  // scripts and the style sheet.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  GHashTable* params = g_hash_table_new(g_str_hash, g_str_equal);
  if (mime.rfind("text/", 0) == 0) g_hash_table_insert(params, const_cast<char*>("charset"), const_cast<char*>("utf-8"));
  soup_message_headers_set_content_type(headers, mime.c_str(), params);
  g_hash_table_unref(params);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (mime == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Shell::Impl*>(data)->on_message(message, reply);
  return TRUE;
}

bool own_uri(const Shell::Impl& impl, const char* uri) {
  const std::string prefix = impl.config.scheme + ":";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

// Navigation stays inside the page: only the app's own scheme loads, and nothing opens a
// second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (own_uri(*static_cast<Shell::Impl*>(data), uri)) {
    webkit_policy_decision_use(decision);
  } else {
    orvanta::log::warn(kTarget, "Navigation to {} blocked", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The page gets no camera, microphone, location, notifications or other device access.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  orvanta::log::error(kTarget, "The page's web process ended ({})",
                      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->gate.page_gone();
  impl->update_listening();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      impl->gate.load_started();
      break;
    case WEBKIT_LOAD_COMMITTED:
      impl->gate.load_committed();
      break;
    case WEBKIT_LOAD_FINISHED:
      impl->gate.load_finished();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      return;
  }
  impl->update_listening();
}

// Closing the page (window.close(), or a WebDriver session ending) closes the window
// through GTK instead of ending the process abruptly.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->window) gtk_widget_destroy(impl->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->window_open = false;
  impl->window = nullptr;
  impl->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

#ifdef ORVANTA_SHELL_AUTOMATION
// Test builds only: a WebDriver session drives the existing view.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<Shell::Impl*>(data)->config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

orvanta::Result<void> check(const Config& c) {
  if (c.window.label.empty() || c.window.width <= 0 || c.window.height <= 0 || c.window.min_width <= 0 ||
      c.window.min_height <= 0 || c.window.min_width > c.window.width || c.window.min_height > c.window.height)
    return orvanta::fail("invalid window configuration");
  if (c.scheme.empty() || c.files.empty()) return orvanta::fail("no page files to serve");
  bool found = false;
  for (const auto& f : c.files) found = found || f.key == c.default_document;
  if (!found) return orvanta::fail("the default document " + c.default_document + " is not a page file");
  if (c.icon_size <= 0 || c.icon_rgba.size() != static_cast<std::size_t>(c.icon_size) * c.icon_size * 4)
    return orvanta::fail("the window icon is not icon_size x icon_size RGBA");
  return {};
}

// The web context: an ephemeral one (nothing stored on disk), the page's scheme served from
// memory as a secure origin.
void make_context(const std::shared_ptr<Shell::Impl>& owner) {
  Shell::Impl& impl = *owner;
  const auto& c = impl.config;
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_register_uri_scheme(impl.context, c.scheme.c_str(), serve, new std::weak_ptr<Shell::Impl>(owner),
                                         [](gpointer p) { delete static_cast<std::weak_ptr<Shell::Impl>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, c.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.scheme.c_str());
}

// The message channel with replies, and the page object injected at document start.
void make_content(Shell::Impl& impl) {
  impl.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, kChannel, nullptr);
  g_signal_connect(impl.content, "script-message-with-reply-received::orvanta", G_CALLBACK(on_script_message), &impl);
  WebKitUserScript* script =
      webkit_user_script_new(impl.config.page_object_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
}

void make_view(Shell::Impl& impl) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  gboolean automation = FALSE;
#ifdef ORVANTA_SHELL_AUTOMATION
  // WebKitWebDriver starts the program with the inspector server's address in this variable.
  automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
  }
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                           impl.content, "settings", settings, "is-controlled-by-automation",
                                           automation, nullptr));
  g_object_unref(settings);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "close", G_CALLBACK(on_view_close), &impl);
}

// The one window, holding the view.
void make_window(Shell::Impl& impl) {
  const auto& c = impl.config;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, c.window.title.c_str());
  gtk_window_set_default_size(window, c.window.width, c.window.height);
  GdkGeometry geometry{};
  geometry.min_width = c.window.min_width;
  geometry.min_height = c.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, TRUE);
  gtk_window_set_keep_above(window, FALSE);
  gtk_window_set_keep_below(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, FALSE);
  gtk_window_set_role(window, c.window.label.c_str());
  GBytes* icon_bytes = g_bytes_new_static(c.icon_rgba.data(), c.icon_rgba.size());
  impl.icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, c.icon_size, c.icon_size,
                                        c.icon_size * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(window, impl.icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "destroy", G_CALLBACK(on_window_destroy), &impl);
  impl.window_open = true;
}

}  // namespace

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

orvanta::Result<std::unique_ptr<Shell>> Builder::build(Config config) {
  if (auto ok = check(config); !ok) return std::unexpected(ok.error());
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = g_getenv("DISPLAY");
    return orvanta::fail(std::string("Failed to initialize GTK: cannot open display ") +
                         (display && *display ? display : "(none set)"));
  }

  auto impl = std::make_shared<Shell::Impl>();
  impl->config = std::move(config);
  impl->handler = std::move(handler_);
  impl->events.emplace(kEventCapacity, HoldLimits{kHeldEvents, kHeldBytes, impl->config.superseding_events});
  impl->main_window = std::make_shared<MainWindow>(impl);
  auto shell = std::unique_ptr<Shell>(new Shell(impl));
  make_context(impl);
  make_content(*impl);
  make_view(*impl);
  make_window(*impl);

  if (setup_) {
    if (auto ok = setup_(impl); !ok) return std::unexpected(orvanta::Error("setup failed", ok.error()));
  }

  const std::string uri = impl->config.scheme + "://localhost" + impl->config.default_document;
  webkit_web_view_load_uri(impl->view, uri.c_str());
  gtk_widget_show_all(impl->window);
  gtk_window_present(GTK_WINDOW(impl->window));
  return shell;
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  Impl& impl = *impl_;
  // Our handlers go first, as webview's GTK backend does: none of them runs while the window
  // and the view are torn down, nor later from a WebKit object that outlives the shell (the
  // handle may outlive it too, in a task).
  for (gpointer object : {static_cast<gpointer>(impl.window), static_cast<gpointer>(impl.view),
                          static_cast<gpointer>(impl.content), static_cast<gpointer>(impl.context)})
    if (object) g_signal_handlers_disconnect_by_data(object, &impl);
  impl.window_open = false;
  if (impl.window) gtk_widget_destroy(impl.window);
  impl.window = nullptr;
  impl.view = nullptr;
  if (impl.content) g_object_unref(impl.content);
  if (impl.context) g_object_unref(impl.context);
  if (impl.icon) g_object_unref(impl.icon);
  impl.content = nullptr;
  impl.context = nullptr;
  impl.icon = nullptr;
}

std::string Shell::name() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
         "." + std::to_string(webkit_get_micro_version());
}

void Shell::run() {
  if (impl_->window) gtk_main();
}

AppHandlePtr Shell::app() const { return impl_; }

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},    {".json", "application/json"},
      {".png", "image/png"},  {".svg", "image/svg+xml"},  {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
  };
  for (const auto& k : kinds)
    if (key.ends_with(k.ext)) return k.mime;
  return "application/octet-stream";
}

orvanta::Result<std::string> decompress(std::span<const unsigned char> brotli, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return orvanta::fail("out of memory");
  std::string out;
  const std::uint8_t* in = brotli.data();
  std::size_t in_left = brotli.size();
  for (;;) {
    std::uint8_t buf[16384];
    std::uint8_t* next = buf;
    std::size_t out_left = sizeof buf;
    const auto r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
    if (out.size() > limit) return orvanta::fail("decompressed size over the limit");
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return orvanta::fail("trailing bytes after the compressed stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return orvanta::fail("corrupt compressed stream");
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return orvanta::fail("truncated compressed stream");
  }
}

}  // namespace orvanta_gui::shell
