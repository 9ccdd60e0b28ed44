// Debug lines (G_MESSAGES_DEBUG=kovra-shell) name the commands answered, never their arguments.
#undef G_LOG_DOMAIN  // in a unity build another file may have included GLib already
#define G_LOG_DOMAIN "kovra-shell"
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "platform/clipboard/clipboard_files.hpp"
#include "platform/folders/folders.hpp"
#include "platform/shell/bridge_message.hpp"
#include "platform/shell/folder_dialog.hpp"
#include "platform/shell/folder_start.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/option_list.hpp"
#include "platform/shell/page_menu.hpp"
#include "platform/shell/question.hpp"
#include "platform/shell/reload_budget.hpp"
#include "platform/shell/sandbox_folders.hpp"
#include "platform/shell/transport.hpp"
#include "platform/shell/uri_opener.hpp"
#include "platform/shell/window_screen.hpp"

namespace kovra::platform::shell {
namespace {

constexpr const char* kScheme = "kovra";
constexpr const char* kHost = "app";
constexpr const char* kOrigin = "kovra://app";
// How long a close request waits for the page's receipt before the native side takes it: a page
// that is alive answers within a frame or two, a hung one never does.
constexpr guint kReceiptWaitMs = 3000;

// A modal dialog's answer: the test hook's fixed answer when one is set, else what show() answers
// on the main loop. Nothing when the user cancelled or the token fired first.
template <typename T, typename Show>
std::optional<T> dialog_answer(const std::optional<T>& fixed, const core::CancellationToken& token,
                               Show show) {
  if (fixed) {
    if (token.is_cancelled()) return std::nullopt;
    return *fixed;
  }
  auto picked = run_on_main_and_wait(std::move(show), token);
  if (!picked) return std::nullopt;
  return *picked;
}

// A filter pattern for the extension in both cases: the chooser matches patterns case-sensitively.
void add_extension_patterns(GtkFileFilter* filter, const std::string& extension) {
  std::string upper = extension;
  for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
  gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::optional<std::string> local_path_from_uri(const std::string& uri) {
  GError* error = nullptr;
  gchar* hostname = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &hostname, &error);
  // A file URI that names another host is not a local file.
  bool local = path != nullptr && (hostname == nullptr || g_strcmp0(hostname, "localhost") == 0);
  std::optional<std::string> out;
  if (local) out.emplace(path);
  g_free(path);
  g_free(hostname);
  if (error != nullptr) g_error_free(error);
  return out;
}

std::vector<std::string> local_paths_from_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    if (auto path = local_path_from_uri(uri)) paths.push_back(std::move(*path));
  }
  return paths;
}

// ---- Shell ----

struct Shell::Impl {
  ShellConfig config;
  AssetTable assets;
  std::shared_ptr<PageLink> link = std::make_shared<PageLink>();
  ShellHandlers handlers;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkTargetList* drop_targets = nullptr;
  bool drop_in_progress = false;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> quitting{false};
  int exit_code = 0;
  // The secret that only the main frame's transport holds (bridge_message.hpp).
  std::string token = core::to_hex(core::random_bytes(16));
  // A page is alive from its load's commit until its web process ends.
  bool page_alive = false;
  ReloadBudget reloads;
  guint reload_source = 0;
  // Events waiting for the page's receipt, by receipt number.
  struct Receipt {
    std::function<void(bool)> done;
    guint timeout = 0;
  };
  std::map<std::uint64_t, Receipt> receipts;
  std::uint64_t next_receipt = 0;
  // The folder last chosen in the folder dialog; the next one opens beside it. Main thread only.
  std::optional<std::string> last_folder;

  explicit Impl(ShellConfig c) : config(std::move(c)), assets(config.assets) {}

  std::string start_uri() const { return std::string(kOrigin) + config.start_path; }

  bool is_own_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && g_str_has_prefix(uri, (std::string(kOrigin) + "/").c_str());
  }

  // ---- asset scheme ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    auto fail = [&](const std::string& why) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return fail("asset not found");
    std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri) != nullptr ? g_uri_get_path(uri) : "";
    g_uri_unref(uri);
    if (host != kHost) return fail("asset not found");
    const EmbeddedAsset* asset = assets.resolve(path);
    if (asset == nullptr) return fail("asset not found: " + path);
    auto plain = decompress_asset(*asset);
    if (!plain) return fail(plain.error());

    // The plain bytes live until the web view has read them, then go.
    auto* keep = new std::string(std::move(*plain));
    GBytes* bytes = g_bytes_new_with_free_func(
        keep->data(), keep->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The engine takes the type from the response itself; scripts that read the headers (fetch)
    // see this one.
    soup_message_headers_replace(headers, "Content-Type", std::string(asset->mime).c_str());
    if (is_html_asset(*asset)) {
      soup_message_headers_append(headers, "Content-Security-Policy", config.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- commands from the page ----
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    static_cast<Impl*>(data)->receive(result);
  }

  // The item at index of a message array, as text or as a number; nothing when it is not one.
  static std::optional<std::string> text_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::optional<std::string> text;
    if (jsc_value_is_string(item)) {
      gchar* chars = jsc_value_to_string(item);
      text.emplace(chars);
      g_free(chars);
    }
    g_object_unref(item);
    return text;
  }
  static std::optional<double> number_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::optional<double> number;
    if (jsc_value_is_number(item)) number = jsc_value_to_double(item);
    g_object_unref(item);
    return number;
  }

  void receive(WebKitJavascriptResult* result) {
    // Only our own page's main frame may call commands; anything else that reaches the handler
    // (a frame of the page, a message without the token) is dropped unread.
    if (!is_own_page()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
    if (!jsc_value_is_array(value) || text_at(value, 0) != token) return;
    const auto kind = text_at(value, 1);
    if (kind == "r") {
      auto receipt = number_at(value, 2);
      JSCValue* heard = jsc_value_object_get_property_at_index(value, 3);
      if (receipt && valid_call_id(*receipt)) {
        take_receipt(static_cast<std::uint64_t>(*receipt), jsc_value_to_boolean(heard) != FALSE);
      }
      g_object_unref(heard);
      return;
    }
    auto id = number_at(value, 2);
    if (kind != "c" || !id || !valid_call_id(*id)) return;
    // From here on the call has an id, so it gets exactly one answer.
    const std::uint64_t generation = link->generation();
    std::string command = text_at(value, 3).value_or("");
    Reply reply(link, static_cast<std::uint64_t>(*id), generation, command);
    auto args_text = text_at(value, 4);
    if (!args_text) {
      reply.reject(core::Json(unreadable_args_text(command)));
      return;
    }
    auto decided = decode_call(RawCall{static_cast<std::uint64_t>(*id), command, std::move(*args_text)},
                               config.max_call_bytes);
    if (auto* refused = std::get_if<RefusedCall>(&decided)) {
      reply.reject(core::Json(refused->text));
      return;
    }
    auto& decoded = std::get<DecodedCall>(decided);
    Invocation call{std::move(decoded.command), std::move(decoded.args), std::move(reply), link, generation};
    bool handled = handlers.invoke ? handlers.invoke(call) : false;
    if (!handled && !call.reply.answered())
      call.reply.reject(core::Json(command_not_found_text(call.command)));
  }

  // ---- events with a receipt ----
  void emit_heard(std::string_view event, const core::Json& payload, std::function<void(bool)> done) {
    if (!page_alive) {
      done(false);
      return;
    }
    const std::uint64_t id = ++next_receipt;
    std::string entry = "[3,";
    core::append_json_string(entry, event);
    entry += ',' + dump_json(payload) + ',' + std::to_string(id) + ']';
    if (!link->post_current(std::move(entry))) {
      done(false);
      return;
    }
    struct Wait {
      Impl* self;
      std::uint64_t id;
    };
    guint timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kReceiptWaitMs,
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          wait->self->receipts[wait->id].timeout = 0;  // this source ends here
          wait->self->take_receipt(wait->id, false);
          return G_SOURCE_REMOVE;
        },
        new Wait{this, id}, [](gpointer data) { delete static_cast<Wait*>(data); });
    receipts[id] = Receipt{std::move(done), timeout};
  }

  void take_receipt(std::uint64_t id, bool heard) {
    auto it = receipts.find(id);
    if (it == receipts.end()) return;  // late: already decided
    Receipt receipt = std::move(it->second);
    receipts.erase(it);
    if (receipt.timeout != 0) g_source_remove(receipt.timeout);
    if (receipt.done) receipt.done(heard);
  }

  // The page is gone: no receipt can come any more.
  void fail_receipts() {
    while (!receipts.empty()) take_receipt(receipts.begin()->first, false);
  }

  // ---- page lifecycle ----
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<Impl*>(data);
    self->link->page_changed();
    self->page_alive = true;
  }

  // A page whose process ended is loaded again, within the reload budget (reload_budget.hpp);
  // until it is back, a close request goes to the native exit question.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->page_alive = false;
    self->link->page_changed();
    self->fail_receipts();
    if (self->quitting || self->reload_source != 0) return;
    const core::Millis wait = self->reloads.wait_at(core::system_clock().now());
    if (wait.count() == 0) {
      self->reload_page();
      return;
    }
    g_warning("the page's process keeps ending; loading it again in %lld ms",
              static_cast<long long>(wait.count()));
    self->reload_source = g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->reload_source = 0;
          if (!self->quitting) self->reload_page();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  void reload_page() {
    reloads.record(core::system_clock().now());
    g_warning("the page's process ended; loading the page again");
    webkit_web_view_load_uri(view, start_uri().c_str());
  }

  // The browser's own menu items would act on the page behind the application's back.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) {
    return keep_clipboard_actions(menu) ? FALSE : TRUE;
  }

  // WebKit's own "leave this page?" question would let a navigation throw the drafts away past the
  // ordered exit; the page is never left while it asks to stay.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
  }

  // Only the embedded page is ever shown: a navigation elsewhere (a link, a dropped file WebKit
  // would open) and new windows are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool own = uri != nullptr && g_str_has_prefix(uri, "kovra://app/");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // ---- window ----
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.close_requested) {
      self->quit(0);
      return TRUE;
    }
    self->handlers.close_requested();
    return TRUE;  // held back: the page decides through the ordered exit
  }

  void quit(int code) {
    if (quitting.exchange(true)) return;
    exit_code = code;
    gtk_main_quit();
  }

  // ---- file drops ----
  // Files dragged from outside are taken here, before WebKit sees the drag, so a drop never opens
  // the file in the page and always reaches the native side as a list of paths.
  bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) const {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside our page
    return gtk_drag_dest_find_target(widget, context, drop_targets) != GDK_NONE;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->is_outside_file_drag(widget, context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->is_outside_file_drag(widget, context)) g_signal_stop_emission_by_name(widget, "drag-leave");
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->is_outside_file_drag(widget, context)) return FALSE;
    self->drop_in_progress = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drop_in_progress) return;
    self->drop_in_progress = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
      g_strfreev(list);
    }
    auto paths = local_paths_from_uri_list(uris);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty() && self->handlers.files_dropped) self->handlers.files_dropped(std::move(paths));
  }

  // ---- setup ----
  static gboolean on_start(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->loop_running = true;
    // The web process starts and loads the page while the setup step runs: no command can reach
    // the handlers before this callback returns, so the setup still comes first for the page.
    webkit_web_view_load_uri(self->view, self->start_uri().c_str());
    if (self->handlers.setup) {
      auto ok = self->handlers.setup();
      if (!ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     ok.error().c_str());
        self->quit(101);
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_REMOVE;
  }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  if (!impl_) return;
  impl_->link->detach();
  if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
  for (auto& [id, receipt] : impl_->receipts) {
    if (receipt.timeout != 0) g_source_remove(receipt.timeout);
  }
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->drop_targets != nullptr) gtk_target_list_unref(impl_->drop_targets);
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl& s = *impl;

  if (s.config.data_dir) {
    // The page's storage is the user's own: its folder is private (0700), also when an earlier
    // run left it more open.
    if (!folders::make_private_folder(*s.config.data_dir))
      return std::unexpected("cannot create the web view's private data folder " + *s.config.data_dir);
  }
  WebKitWebsiteDataManager* data =
      s.config.data_dir ? webkit_website_data_manager_new(
                              "base-data-directory", (*s.config.data_dir + "/data").c_str(),
                              "base-cache-directory", (*s.config.data_dir + "/cache").c_str(), nullptr)
                        : webkit_website_data_manager_new_ephemeral();
  s.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(s.context, s.config.sandbox ? TRUE : FALSE);
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(s.context, kScheme, &Impl::on_scheme_request, &s, nullptr);

  s.content = webkit_user_content_manager_new();
  g_signal_connect(s.content, "script-message-received::kovra", G_CALLBACK(&Impl::on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler(s.content, kMessageHandler);
  const std::string transport = transport_script(s.token, s.config.max_call_bytes);
  WebKitUserScript* script =
      webkit_user_script_new(transport.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  if (!s.config.test_hooks.page_script.empty()) {
    WebKitUserScript* driver =
        webkit_user_script_new(s.config.test_hooks.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, driver);
    webkit_user_script_unref(driver);
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", s.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is text, forms and an editor: drawn without GL it needs no GL context, driver or
  // shader compiler in the web process, which is about half of that process's memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // One page that is never navigated away from: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (s.config.test_hooks.console_to_stdout) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  GdkRGBA background{((s.config.window.background_rgb >> 16) & 0xff) / 255.0,
                     ((s.config.window.background_rgb >> 8) & 0xff) / 255.0,
                     (s.config.window.background_rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(s.view, &background);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &s);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &s);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(&Impl::on_context_menu), &s);
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), &s);
  // A select's options open inside the window (option_list.hpp).
  g_signal_connect(s.view, "show-option-menu", G_CALLBACK(&show_option_list), nullptr);

  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  s.drop_targets = gtk_target_list_new(kUriList, 1);
  g_signal_connect(s.view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), &s);
  g_signal_connect(s.view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &s);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(s.window, s.config.window.label.c_str());
  gtk_window_set_role(GTK_WINDOW(s.window), s.config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(s.window), s.config.window.title.c_str());
  // The configured size where the screen holds it, else the screen's work area.
  fit_to_screen(GTK_WINDOW(s.window), {s.config.window.width, s.config.window.height,
                                       s.config.window.min_width, s.config.window.min_height});
  GdkGeometry hints{};
  hints.min_width = s.config.window.min_width;
  hints.min_height = s.config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }",
                s.config.window.background_rgb & 0xffffffu);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(s.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(&Impl::on_delete), &s);
  s.link->attach(s.view);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run(ShellHandlers handlers) {
  impl_->handlers = std::move(handlers);
  gtk_widget_show_all(impl_->window);
  gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
  g_idle_add_full(G_PRIORITY_HIGH, &Impl::on_start, impl_.get(), nullptr);
  gtk_main();
  impl_->loop_running = false;
  impl_->link->detach();
  // No web process can start now: what WebKit's sandbox left for this run's processes goes.
  remove_own_sandbox_folders(g_get_user_runtime_dir(), ::getpid());
  return impl_->exit_code;
}

void Shell::emit(std::string_view event, const core::Json& payload) { emit_text(event, dump_json(payload)); }

void Shell::emit(std::string_view event, const core::OrderedJson& payload) {
  emit_text(event, dump_json(payload));
}

void Shell::emit_text(std::string_view event, std::string payload_text) {
  std::string entry = "[2,";
  core::append_json_string(entry, event);
  entry += ',';
  entry += payload_text;
  entry += ']';
  impl_->link->post_current(std::move(entry));
}

void Shell::emit_heard(std::string_view event, const core::Json& payload,
                       std::function<void(bool heard)> done) {
  Impl* impl = impl_.get();
  run_on_main([impl, event = std::string(event), payload, done = std::move(done)]() mutable {
    impl->emit_heard(event, payload, std::move(done));
  });
}

void Shell::ask(Question question, std::function<void(bool yes)> answered) {
  Impl* impl = impl_.get();
  run_on_main([impl, question = std::move(question), answered = std::move(answered)]() mutable {
    ask_question(GTK_WINDOW(impl->window), question, std::move(answered));
  });
}

void Shell::tell(std::string title, std::string text) {
  Impl* impl = impl_.get();
  run_on_main([impl, title = std::move(title), text = std::move(text)] {
    show_notice(GTK_WINDOW(impl->window), title, text);
  });
}

void Shell::exit(int code) {
  if (!impl_->loop_running) {
    // The loop cannot be reached (not started yet, or already ended): end here.
    std::fflush(nullptr);
    ::_exit(code);
  }
  Impl* impl = impl_.get();
  run_on_main([impl, code] { impl->quit(code); });
}

void Shell::hide_window() {
  Impl* impl = impl_.get();
  if (on_main_thread()) {
    gtk_widget_hide(impl->window);
    return;
  }
  run_on_main([impl] { gtk_widget_hide(impl->window); });
}

std::optional<std::string> Shell::pick_folder(const std::string& title,
                                              const core::CancellationToken& token) {
  Impl* impl = impl_.get();
  return dialog_answer(
      impl->config.test_hooks.picked_folder, token, [impl, title]() -> std::optional<std::string> {
        // Started in a folder, the dialog can choose at once and a typed name
        // resolves against that folder.
        auto folder = run_folder_dialog(GTK_WINDOW(impl->window), title,
                                        folder_dialog_start(impl->last_folder, g_get_home_dir()));
        if (folder) impl->last_folder = folder;
        return folder;
      });
}

std::optional<std::vector<std::string>> Shell::pick_files(const OpenFilesDialog& dialog,
                                                          const core::CancellationToken& token) {
  Impl* impl = impl_.get();
  return dialog_answer(
      impl->config.test_hooks.picked_files, token,
      [impl, dialog]() -> std::optional<std::vector<std::string>> {
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            dialog.title.c_str(), GTK_WINDOW(impl->window), GTK_FILE_CHOOSER_ACTION_OPEN, "ยกเลิก",
            GTK_RESPONSE_CANCEL, "เลือก", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple ? TRUE : FALSE);
        for (const FileFilter& wanted : dialog.filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, wanted.name.c_str());
          for (const std::string& ext : wanted.extensions) add_extension_patterns(filter, ext);
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        if (dialog.folder)
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.folder->c_str());
        std::optional<std::vector<std::string>> files;
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          files.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
          for (GSList* n = names; n != nullptr; n = n->next) {
            files->emplace_back(static_cast<const char*>(n->data));
          }
          g_slist_free_full(names, g_free);
        }
        gtk_widget_destroy(chooser);
        return files;
      });
}

std::optional<SavedFile> Shell::pick_save_file(const SaveFileDialog& dialog,
                                               const core::CancellationToken& token) {
  Impl* impl = impl_.get();
  std::optional<SavedFile> hooked;
  if (const auto& fixed = impl->config.test_hooks.saved_file) {
    // Like a user who accepted the name: an existing file was confirmed by the dialog's question.
    hooked = SavedFile{*fixed, dialog.ask_replace && g_file_test(fixed->c_str(), G_FILE_TEST_EXISTS)};
  }
  return dialog_answer(hooked, token, [impl, dialog]() -> std::optional<SavedFile> {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), GTK_WINDOW(impl->window), GTK_FILE_CHOOSER_ACTION_SAVE, "ยกเลิก",
        GTK_RESPONSE_CANCEL, "บันทึก", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), dialog.ask_replace);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    add_extension_patterns(filter, dialog.extension);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name.c_str());
    std::optional<SavedFile> path;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        // The chooser accepts an existing name only after the user agreed to replace it.
        path = SavedFile{name, dialog.ask_replace && g_file_test(name, G_FILE_TEST_EXISTS)};
        g_free(name);
      }
    }
    gtk_widget_destroy(chooser);
    return path;
  });
}

std::expected<void, std::string> Shell::open_in_browser(const std::string& url) {
  if (impl_->config.test_hooks.browser_to_stdout) {
    std::printf("KOVRA-E2E browser %s\n", url.c_str());
    std::fflush(stdout);
    if (impl_->config.test_hooks.browser_unavailable) return std::unexpected(std::string(kNoBrowserReason));
    return {};
  }
  return open_uri_in_browser(url);
}

std::optional<bool> Shell::confirm(const ConfirmDialog& dialog, const core::CancellationToken& token) {
  Impl* impl = impl_.get();
  return dialog_answer(impl->config.test_hooks.confirmed, token, [dialog]() -> bool {
    GtkWidget* question = new_confirmation(dialog);
    const bool yes = gtk_dialog_run(GTK_DIALOG(question)) == GTK_RESPONSE_YES;
    gtk_widget_destroy(question);
    return yes;
  });
}

std::optional<std::vector<std::string>> Shell::clipboard_file_uris(const core::CancellationToken& token) {
  // The clipboard answers through the main loop; the task waits for that answer or the token.
  struct Pending {
    core::Event done;
    std::mutex mutex;
    std::vector<std::string> uris;
  };
  auto pending = std::make_shared<Pending>();
  run_on_main([pending] {
    clipboard::request_file_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                 [pending](std::vector<std::string> uris) {
                                   {
                                     std::lock_guard lock(pending->mutex);
                                     pending->uris = std::move(uris);
                                   }
                                   pending->done.set();
                                 });
  });
  if (core::wait_event(token, pending->done) != core::WaitResult::Signalled) return std::nullopt;
  std::lock_guard lock(pending->mutex);
  return pending->uris;
}

const ShellConfig& Shell::config() const { return impl_->config; }

}  // namespace kovra::platform::shell
