// The window on Linux: a GTK window holding a WebKitGTK view. The page's calls arrive as
// messages to the handler "yeld", each answered through its promise; the back end runs them on
// threads of their own so that the window never waits for the ledger.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/daemon.h"
#include "config/config.h"
#include "desktop/instance.h"
#include "desktop/window.h"
#include "gui/bind.h"
#include "jsonio/codec.h"
#include "usage/usage.h"
#include "userdirs/userdirs.h"
#include "webui/webui.h"

namespace yeld::desktop {

namespace {

// The length is passed with the text because a string_view need not end in a zero byte, which a
// plain %s would rely on.
void printError(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Runs fn on the main loop's thread.
void onMain(std::function<void()> fn) {
  // The function moves to the heap because it runs after this call has returned. GLib owns it from
  // here: the destroy callback deletes it once the source is removed, so the running callback must
  // not. Being a std::function, it must be copyable, so a caller cannot move a std::promise into
  // its captures.
  auto* heap = new std::function<void()>(std::move(fn));
  // Default priority puts the work level with window events; at GLib's idle priority it would wait
  // for redraws and other pending work. This call may be made from any thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        // Removing the source makes fn run once; keeping it would repeat the call on every turn of
        // the loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Ties the page, the back end and the GTK window together. Signal handlers, message, emit and
// queued functions run on the thread that runs gtk_main, while page calls, pickers and HandOver
// start on other threads and come back through onMain. The static handlers receive the Host as
// their self argument.
class Host {
 public:
  // The api, flags and env are kept by reference and must outlive the Host; the title is its own
  // copy.
  Host(gui::API& api, const gui::Flags& flags, const procrun::Env& env, std::string title)
      : api_(api), bindings_(api), flags_(flags), env_(env), title_(std::move(title)) {}

  // Blocks until the window is closed and the page's calls have ended or used up their time.
  Error Run();
  // A later launch's arguments (on the instance server's thread).
  void HandOver(std::vector<std::string> args);

 private:
  static void serveScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self);
  static void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onDownload(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean onDestination(WebKitDownload* download, gchar* suggested, gpointer self);

  void message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);
  void emit(std::string_view name, std::string_view args_json);
  void openInBrowser(const std::string& uri);
  // The window, or "window is not ready" before it exists.
  Result<GtkWindow*> window();
  void wirePickers();

  gui::API& api_;
  gui::Bindings bindings_;
  const gui::Flags& flags_;
  const procrun::Env& env_;
  std::string title_;
  // Guards window_ and view_ between the thread running Run, which writes them, and other threads,
  // which read window_ through window(). Code on the main loop's thread reads them without the
  // lock, since no other thread writes them.
  std::mutex mu_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Counts calls from Begin in message to End on the call's thread. Those threads use this Host,
  // which is why Run waits on the count before it returns.
  RunningCalls calls_;
};

// Answers one message and gives back the two references onMessage took, so it must run exactly
// once for each message: a second run would release them twice, and a path without one would leave
// the page's promise pending. It has to run on the window's thread.
void reply(JSCContext* context, WebKitScriptMessageReply* reply, const Result<std::string>& r) {
  if (r) {
    JSCValue* v = jsc_value_new_string(context, r->c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, r.error().Message().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void Host::serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const webui::File* file = webui::Find(path != nullptr ? path : "");
  if (file == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The page's files live as long as the program, so the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  const std::string type(webui::ContentType(file->path));
  // The request keeps its own reference to the stream, so the one made here is released right
  // after.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()),
                                   type.c_str());
  g_object_unref(stream);
}

gboolean Host::onMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self) {
  gchar* text = jsc_value_to_string(value);
  JSCContext* context = jsc_value_get_context(value);
  // The context belongs to the value, which is only lent for this signal. A bound call answers
  // after the handler has returned, so both the context and the reply are held until reply()
  // releases them.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  static_cast<Host*>(self)->message(text != nullptr ? text : "", context, reply);
  g_free(text);
  // TRUE tells WebKit that the message is handled and that the answer may come later.
  return TRUE;
}

// Each path ends in one reply: refusals and unknown kinds answer with an error and return, a bound
// call answers from its thread by way of onMain, and the remaining services share the "null" at
// the end.
void Host::message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* rep) {
  auto parsed = ParsePageMessage(text);
  if (!parsed) {
    reply(context, rep, Fail(parsed.error()));
    return;
  }
  const PageMessage& m = *parsed;
  if (m.Kind == "call") {
    // The call runs beside the window; its answer goes back on the window's thread.
    calls_.Begin();
    // m refers to a const local, so the capture makes a copy that stays valid after this function
    // returns.
    std::thread([this, m = std::move(m), context, rep] {
      // A call sent without arguments is passed on as an empty JSON list.
      auto r = bindings_.Call(m.Object, m.Method, m.Args.empty() ? "[]" : m.Args.bytes);
      onMain([context, rep, r = std::move(r)] { reply(context, rep, r); });
      // The thread's last use of the Host: once the count is zero, Run may return and the Host may
      // go.
      calls_.End();
    }).detach();
    return;
  }
  if (m.Kind == "clipboard") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), m.Text.c_str(),
                           static_cast<gint>(m.Text.size()));
  } else if (m.Kind == "browser") {
    if (Classify(m.URL) != Navigation::kBrowser) {
      reply(context, rep, Fail(Error("only http and https addresses open in the browser")));
      return;
    }
    openInBrowser(m.URL);
  } else if (m.Kind == "quit") {
    // Destroying the window fires its destroy signal, which ends gtk_main; Run then goes on to
    // wait for running calls.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  } else if (m.Kind == "drop") {
    // An event takes a list of positional arguments, so the list of paths is wrapped once more:
    // one dropped file /tmp/b gives [["/tmp/b"]], and the subscriber gets the whole list as its
    // first argument.
    auto paths = jsonio::Marshal(DroppedPaths(m.URIs));
    if (paths) emit("yeld:files-dropped", "[" + *paths + "]");
  } else {
    reply(context, rep, Fail(Errorf("unknown message {}", m.Kind)));
    return;
  }
  // These services have no result; the answer is the JSON text for null.
  reply(context, rep, std::string("null"));
}

void Host::openInBrowser(const std::string& uri) {
  GError* err = nullptr;
  // A failure is reported on standard error and not to the page, whose promise is fulfilled either
  // way.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    printError(fmt::format("open {}: {}", uri, err != nullptr ? err->message : "failed"));
    if (err != nullptr) g_error_free(err);
  }
}

gboolean Host::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer self) {
  // Other decisions, such as those about responses, are left to WebKit by returning FALSE. The
  // cast below holds for just these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const Navigation kind = Classify(target);
  // An own page asked for in a new window does not match here, and is ignored further down.
  if (kind == Navigation::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Turning the navigation into a download raises "download-started", which leads to onDownload.
  if (kind == Navigation::kSave) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // The page never leaves the program's own pages and opens no window of its own.
  webkit_policy_decision_ignore(decision);
  // Reached from new-window links too, so a web link with its own target opens in the browser
  // while the page stays where it is.
  if (kind == Navigation::kBrowser) static_cast<Host*>(self)->openInBrowser(target);
  return TRUE;
}

void Host::onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // The signal comes several times for each load; the setting is read and applied once the page is
  // complete. If the configuration cannot be read, the taskbar hint stays as it was.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* host = static_cast<Host*>(self);
  config::Loaded loaded = config::Load(host->env_);
  if (loaded.err) {
    printError(loaded.err.Message());
    return;
  }
  gtk_window_set_skip_taskbar_hint(host->window_, !loaded.Config.UI.Taskbar);
}

void Host::onDownload(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&Host::onDestination), self);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* err, gpointer) {
    // WebKit sends "finished" after "failed" as well. The mark on the download lets the handler
    // below tell the two apart and not report a failed download as saved.
    g_object_set_data(G_OBJECT(d), "yeld-failed", GINT_TO_POINTER(1));
    printError(fmt::format("save download: {}", err != nullptr ? err->message : "failed"));
  }), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
    if (g_object_get_data(G_OBJECT(d), "yeld-failed") != nullptr) return;
    const char* uri = webkit_download_get_destination(d);
    gchar* path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    // The window's own tests read where it went from standard output.
    std::printf("yeld-gui saved: %s\n", path != nullptr ? path : "");
    std::fflush(stdout);
    g_free(path);
  }), nullptr);
}

// A download goes to the Downloads folder under the first free name; it never replaces a file.
gboolean Host::onDestination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto* host = static_cast<Host*>(self);
  const userdirs::Dir folder = userdirs::Downloads(host->env_);
  // An empty success stands in until the real target is known, so a missing folder, a folder that
  // cannot be made and a name with no free variant all end in the one failure branch below.
  Result<std::string> target = folder.err ? Result<std::string>(Fail(folder.err)) : Result<std::string>(std::string());
  if (target) {
    std::error_code ec;
    std::filesystem::create_directories(gui::NativePath(folder.path), ec);
    target = ec ? Result<std::string>(Fail(Errorf("create {}: {}", folder.path, ec.message())))
                : DownloadTarget(folder.path, suggested != nullptr ? suggested : "");
  }
  if (!target) {
    printError(fmt::format("save download: {}", target.error().Message()));
    webkit_download_cancel(download);
    return TRUE;
  }
  // The destination is handed over as a file address; the conversion gives null for a path that is
  // not absolute.
  gchar* uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    printError(fmt::format("save download: {} is not a file name", *target));
    webkit_download_cancel(download);
    return TRUE;
  }
  // The name was free when DownloadTarget looked, but a file may appear there before the writing
  // starts; with overwriting off, the download then fails and the file stays.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void Host::emit(std::string_view name, std::string_view args_json) {
  const std::string script = EventScript(name, args_json);
  // Without a view there is nobody to tell, and the event is dropped. The script's result is not
  // waited for.
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Safe to call from a page call's thread, where it serves as a check that the window exists; the
// GTK work itself still has to go through onMain.
Result<GtkWindow*> Host::window() {
  std::lock_guard lock(mu_);
  if (window_ == nullptr) return Fail(Error("window is not ready"));
  return window_;
}

// Each picker runs on its caller's thread, shows the dialog on the window's thread and blocks
// until the user has chosen. It must not be called on the window's thread, which would then wait
// for a dialog that only it can show.
void Host::wirePickers() {
  const auto pick = [this](GtkFileChooserAction action, bool many) {
    return [this, action, many]() -> Result<std::vector<std::string>> {
      if (auto w = window(); !w) return Fail(w.error());
      std::promise<std::vector<std::string>> chosen;
      auto done = chosen.get_future();
      // The promise cannot be copied into a std::function, so it is captured by reference; this
      // frame stays alive because it waits in get() until the value is set.
      onMain([this, action, many, &chosen] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, window_, action, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Open",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), many);
        std::vector<std::string> paths;
        // gtk_dialog_run turns a nested main loop, so the page and other queued work go on while
        // the dialog is open. Cancelling leaves the list empty, which is a success and not an
        // error.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
          // The caller owns both the list and its strings, so each name is copied and freed, then
          // the list itself.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
        }
        gtk_widget_destroy(dialog);
        chosen.set_value(std::move(paths));
      });
      return done.get();
    };
  };
  auto folder = pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
  // The shared picker returns a list; one folder is its first entry, and a cancelled dialog gives
  // an empty string.
  api_.SetFolderPicker([folder]() -> Result<std::string> {
    auto paths = folder();
    if (!paths) return Fail(paths.error());
    return paths->empty() ? std::string() : paths->front();
  });
  api_.SetFilesPicker(pick(GTK_FILE_CHOOSER_ACTION_OPEN, true));
  api_.SetTaskbarSetter([this](bool show) -> Error {
    if (auto w = window(); !w) return w.error();
    onMain([this, show] {
      // Checked again because the window may have closed between the test on the caller's thread
      // and this turn of the loop.
      if (window_ != nullptr) gtk_window_set_skip_taskbar_hint(window_, !show);
    });
    return Error();
  });
}

void Host::HandOver(std::vector<std::string> args) {
  // All the work moves to the window's thread. A launch that arrives before gtk_main has started
  // is not lost: its source waits until the loop runs.
  onMain([this, args = std::move(args)] {
    const std::string page = gui::PageFromArgs(args);
    if (!page.empty()) {
      (void)api_.SetInitialPage(page);
      // An open page is told to switch at once, for example with ["radar"]. A page still loading
      // may have no window.yeld yet, and the event script then does nothing; setting the initial
      // page does not depend on that.
      if (view_ != nullptr) {
        if (auto json = jsonio::Marshal(page)) emit(kNavigateEvent, "[" + *json + "]");
      }
    }
    if (window_ == nullptr) return;
    // Runs on its own thread so that bringing the window forward does not wait for it.
    std::thread([env = &env_] { usage::ObserveUsage(*env); }).detach();
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
    // Some window managers do not raise a window on present alone. Keeping it above for a moment
    // lifts it, and switching that off again leaves it an ordinary window.
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_keep_above(window_, FALSE);
  });
}

Error Host::Run() {
  // The checking form returns false without a display, where gtk_init would end the program, so
  // the caller gets an error to show.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("cannot open the display for the window (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  wirePickers();

  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered before the first load, since the start page itself comes from this scheme. The view
  // created below uses this default context.
  webkit_web_context_register_uri_scheme(context, "yeld", &Host::serveScheme, this, nullptr);
  // Lets the page count as a secure context, as an https page does; some web features are withheld
  // from other pages.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "yeld");
  g_signal_connect(context, "download-started", G_CALLBACK(&Host::onDownload), this);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bootstrap = BootstrapScript(bindings_.Objects());
  // Injected at document start so that window.yeld exists before the page's own scripts run, and
  // in the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must match the registered name, which is also the one in kWebKitHandler.
  g_signal_connect(content, "script-message-with-reply-received::yeld",
                   G_CALLBACK(&Host::onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "yeld",
                                                                          nullptr);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // The page's console goes to standard output, where the window's own tests read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Host::onPolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Host::onLoad), this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<gint>(flags_.Width),
                              static_cast<gint>(flags_.Height));
  GdkGeometry hints{};
  hints.min_width = 600;
  hints.min_height = 400;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), view);
  // Closing the window and the page's "quit" both end here, as each destroys the window.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  {
    std::lock_guard lock(mu_);
    window_ = GTK_WINDOW(win);
    view_ = WEBKIT_WEB_VIEW(view);
  }
  // Loaded last, when the scheme, script, signals and window_ that the load relies on are in
  // place.
  webkit_web_view_load_uri(view_, "yeld://app/index.html");
  gtk_widget_show_all(win);

  if (flags_.StartTray) {
    // The directory is copied into the detached thread, and a tray that fails to start is reported
    // without stopping the window.
    std::thread([home = api_.deps().Service->Store.Home] {
      if (Error err = app::Start(home)) printError(fmt::format("start tray: {}", err.Message()));
    }).detach();
  }
  std::thread([env = &env_] { usage::ObserveUsage(*env); }).detach();
  gtk_main();
  {
    // The widgets are gone once the loop has ended. With the pointers cleared, a call still
    // running gets "window is not ready" instead of a dead window.
    std::lock_guard lock(mu_);
    window_ = nullptr;
    view_ = nullptr;
  }
  // A call still running when the window closed is let finish before the program ends.
  if (int left = calls_.Wait(kCallsAtClose); left > 0) {
    printError(fmt::format("closed with {} call(s) of the page still running", left));
  }
  return Error();
}

}  // namespace

// A program started from a desktop entry has its standard error in the session's journal.
void ShowFailure(std::string_view) {}

Error RunWindow(gui::API& api, const gui::Flags& flags, const procrun::Env& env) {
  auto instance = InstanceFor(env);
  if (!instance) return instance.error();
  // Built before the instance is claimed, because the server may hand over a launch as soon as it
  // exists. As the later local, the server is also destroyed first, while the Host its callback
  // uses is still there.
  Host host(api, flags, env, instance->title);
  auto server = ClaimInstance(instance->id, api.deps().Service->Store.Home, flags.Args, env,
                              [&host](std::vector<std::string> args) { host.HandOver(std::move(args)); });
  if (!server) return server.error();
  if (!*server) return Error();  // the running window took over
  return host.Run();
}

}  // namespace yeld::desktop
