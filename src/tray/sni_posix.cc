// The icon on Linux: a StatusNotifierItem on the session bus with its menu exported as
// com.canonical.dbusmenu, both served by GDBus on the tray's message loop. The item registers
// with the StatusNotifierWatcher whenever one appears (a panel started or restarted after the
// daemon); ui.tray = false makes the item Passive, which hosts hide. Balloons are notifications
// of org.freedesktop.Notifications whose default action is a balloon click.
//
// Every peer on the session bus can call the menu: an event is acted on only when it is a click
// of an entry that is on show and enabled, so a peer can do no more than the user could.
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/instance.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "tray/backend.h"
#include "tray/entries.h"
#include "tray/tray.h"

namespace yeld::tray {

char AcceleratorMark() { return '_'; }  // dbusmenu's mnemonic mark

std::string GuiFileName() { return "yeld-gui"; }

// A null-like Error means success here. The result only tells whether the opener was found and
// started; what it does with the folder afterwards is not reported.
Error OpenDirectory(const std::string& dir) {
  auto opener = procrun::LookPath("xdg-open", procrun::ProcessEnv());
  if (!opener) return opener.error();
  auto proc = app::platform::StartDetached(*opener, {dir});
  if (!proc) return proc.error();
  // The wait collects the exited child, for up to 60 seconds, on a thread of its own so that the
  // caller is not held up. The process handle moves into the lambda, which must be mutable because
  // Wait is called on its own copy.
  std::thread([p = std::move(*proc)]() mutable { (void)p->Wait(std::chrono::seconds(60)); }).detach();
  return Error();
}

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice: the menu object is registered here, and the item's Menu property gives hosts the
// same path to find it.
constexpr const char* kMenuPath = "/MenuBar";
// Serves both as the bus name that is watched and as the interface on which
// RegisterStatusNotifierItem is called.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before a handler runs. A property added
// here needs an answer in onItemGet, and its type must match the value returned there.
constexpr const char* kItemXML =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "<property name='Category' type='s' access='read'/><property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/><property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/><property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/><property name='Menu' type='o' access='read'/>"
    "</interface></node>";

// The argument types here are what onMenuCall relies on: GDBus turns away a call whose arguments
// do not fit, so the g_variant_get formats there can unpack without checking. Change a signature
// and its format string together.
constexpr const char* kMenuXML =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "<property name='Version' type='u' access='read'/><property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/><property name='IconThemePath' type='as' access='read'/>"
    "</interface></node>";

// A small cairn of three stones, ARGB32 in network byte order.
GVariant* iconPixmap(int size) {
  // Zeroed pixels are fully transparent, so whatever no stone covers stays see-through. Size 22
  // gives 22 * 22 * 4 = 1936 bytes.
  std::vector<uint8_t> px(static_cast<size_t>(size * size * 4), 0);
  struct stone {
    double cx, cy, rx, ry;
    // Centres and radii are fractions of the icon's side, listed from the bottom stone up, so one
    // set of shapes serves all sizes.
    uint8_t shade;
  } stones[] = {{0.5, 0.80, 0.40, 0.16, 0x6b}, {0.5, 0.52, 0.30, 0.14, 0x86}, {0.5, 0.28, 0.18, 0.11, 0xa3}};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // The pixel's centre is sampled, hence the 0.5. At size 22, pixel x = 11, y = 17 gives fx =
      // 0.523 and fy = 0.795; for the bottom stone d is about 0.004, well inside the ellipse, and
      // the pixel is written at byte (17 * 22 + 11) * 4 = 1540.
      const double fx = (x + 0.5) / size, fy = (y + 0.5) / size;
      for (const stone& s : stones) {
        const double dx = (fx - s.cx) / s.rx, dy = (fy - s.cy) / s.ry;
        const double d = dx * dx + dy * dy;
        if (d <= 1.0) {
          uint8_t* p = &px[static_cast<size_t>((y * size + x) * 4)];
          p[0] = 0xff;
          p[1] = s.shade;
          p[2] = static_cast<uint8_t>(s.shade + 0x10);
          // The largest sum is 0xa3 + 0x18 = 0xbb, so the cast loses nothing. A lighter shade
          // above 0xe7 would wrap around.
          p[3] = static_cast<uint8_t>(s.shade + 0x18);
          // The first stone that covers a pixel wins. The lower two overlap between 0.64 and 0.66
          // of the height, and there the bottom one is drawn in front.
          break;
        }
      }
    }
  }
  // The array is copied into the variant, so px may go out of scope. The result is floating and is
  // taken over by the "@ay" below.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, px.data(), px.size(), 1);
  return g_variant_new("(ii@ay)", size, size, bytes);
}

// Notification bodies may be read as markup, so the three special characters are replaced. The
// text is walked once, so the ampersands it writes are not escaped again; bytes of multi-byte
// UTF-8 characters never equal these three and pass through unchanged.
std::string markupEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Texts handed to GVariant must be UTF-8.
std::string valid(const std::string& text) {
  // With an explicit length an embedded NUL also counts as invalid. That matters because the
  // results are later passed on as C strings, which would end at it.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

class sniBackend;

// A handle on one entry: it holds just the id, and its changes go through the backend, which keeps
// the entry itself under its lock. The backend pointer is borrowed, so a handle may be used only
// while the backend lives.
class sniItem : public MenuItem {
 public:
  sniItem(sniBackend* b, int32_t id) : b_(b), id_(id) {}
  std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& title, const std::string& tooltip) override;
  void Disable() override;
  void Hide() override;
  void Remove() override;
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string& tooltip) override;
  void Show() override;
  void OnClick(std::function<void()> fn) override;

 private:
  sniBackend* b_;
  int32_t id_;
};

// Run registers both objects and then serves them on the loop of ctx_, where method calls,
// property reads, signals and the queued LayoutUpdated are handled. Menu changes come in through
// UI() and sniItem, alter entries_ under mu_ and queue one LayoutUpdated; the host then calls
// GetLayout to read the new tree. Callbacks are invoked without mu_ held, so that they may change
// the menu or show a balloon themselves.
class sniBackend : public Backend {
 public:
  // Takes over the caller's references to both the connection and the context; the destructor
  // gives them up.
  explicit sniBackend(GDBusConnection* conn, GMainContext* ctx) : conn_(conn), ctx_(ctx) {
    loop_ = g_main_loop_new(ctx_, FALSE);
  }
  ~sniBackend() override {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  Error Run(const std::function<void()>& ready) override {
    // GDBus delivers to the context that is the thread's default at registration, so this must
    // come before start(). Without it the handlers would be tied to some other context than the
    // one loop_ runs.
    g_main_context_push_thread_default(ctx_);
    Error err = start();
    if (!err) {
      // Called once the objects are registered but before the loop runs. A menu built here
      // therefore has its LayoutUpdated wait until the loop starts.
      ready();
      g_main_loop_run(loop_);
    }
    // This cleanup also runs when start() failed halfway: a zero id marks a step not reached, and
    // registered_ lists just the objects that were registered. It ends the callbacks that carry
    // this backend as their user data.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (unsigned id : registered_) g_dbus_connection_unregister_object(conn_, id);
    if (actions_ != 0) g_dbus_connection_signal_unsubscribe(conn_, actions_);
    g_main_context_pop_thread_default(ctx_);
    return err;
  }

  void Stop() override {
    // Quitting goes through the loop's own context, so Stop can be called from another thread;
    // from the thread that runs the loop it takes effect directly.
    g_main_context_invoke(
        ctx_,
        [](void* loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }

  MenuUI UI() override {
    MenuUI ui;
    ui.addItem = [this](const std::string& title, const std::string&) { return add(0, title, false); };
    ui.addSeparator = [this] { (void)add(0, "", true); };
    ui.tooltip = [this](const std::string& text) {
      {
        // The lock is released before the signal goes out, and the text is stored first, because a
        // host answers NewToolTip by reading the property again. An unchanged text sends nothing.
        std::lock_guard lock(mu_);
        if (tooltip_ == text) return;
        tooltip_ = text;
      }
      emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    };
    // A plain notice: without an action and without touching lastBalloon_, so it cannot take the
    // click away from an earlier ShowBalloon.
    ui.notify = [this](const std::string& title, const std::string& body) { return balloon(title, body, false); };
    // fn may add and edit entries, since those take mu_ after batch_. It must not call batch
    // again: the mutex is not recursive.
    ui.batch = [this](const std::function<void()>& fn) {
      std::lock_guard hold(batch_);
      fn();
    };
    return ui;
  }

  Error SetVisible(bool visible) override {
    {
      std::lock_guard lock(mu_);
      // Nothing is sent when the state stays the same. A first SetVisible(true) finds passive_
      // false and !visible false, and returns here.
      if (passive_ == !visible) return Error();
      passive_ = !visible;
    }
    emit(kItemPath, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
    return Error();
  }

  Error ShowBalloon(const std::string& title, const std::string& body) override { return balloon(title, body, true); }
  // Stored without a lock, while the loop reads it from onItemCall; the same holds for
  // OnBalloonClick and onAction. Set both before Run.
  void OnActivate(std::function<void()> fn) override { activate_ = std::move(fn); }
  void OnBalloonClick(std::function<void()> fn) override { balloonClick_ = std::move(fn); }

  // The entries, for sniItem.
  std::shared_ptr<MenuItem> add(int32_t parent, const std::string& title, bool separator) {
    int32_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = entries_.Add(parent, valid(title), separator);
    }
    // Without a positive id no change is announced, yet the caller still gets an item, so the
    // result is never null.
    if (id > 0) changed();
    return std::make_shared<sniItem>(this, id);
  }
  // f runs with mu_ held and must not call back into the backend. It returns whether the host
  // would see a difference, so that an edit without effect sends no signal.
  template <typename F>
  void edit(int32_t id, F f) {
    bool edited = false;
    {
      std::lock_guard lock(mu_);
      edited = entries_.Edit(id, f);
    }
    if (edited) changed();
  }
  void remove(int32_t id) {
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      removed = entries_.Remove(id);
    }
    if (removed) changed();
  }

 private:
  Error start() {
    GError* gerr = nullptr;
    // Turns the pending GError into an Error and frees it; the fallback text covers a failure that
    // set none.
    const auto fail = [&](std::string_view what) {
      Error e = Errorf("{}: {}", what, gerr ? gerr->message : "failed");
      if (gerr) g_error_free(gerr);
      return e;
    };
    // The null third member is the property setter: both interfaces are read-only.
    static const GDBusInterfaceVTable itemTable = {&sniBackend::onItemCall, &sniBackend::onItemGet, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {&sniBackend::onMenuCall, &sniBackend::onMenuGet, nullptr, {}};
    for (auto [path, xml, table] : {std::tuple{kItemPath, kItemXML, &itemTable}, std::tuple{kMenuPath, kMenuXML, &menuTable}}) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &gerr);
      if (info == nullptr) return fail("tray interface");
      // Only the first interface of each XML node is exported. The registration takes its own
      // reference to it, so the node can be released right after.
      const unsigned id = g_dbus_connection_register_object(conn_, path, info->interfaces[0], table, this, nullptr, &gerr);
      g_dbus_node_info_unref(info);
      if (id == 0) return fail(fmt::format("register {}", path));
      registered_.push_back(id);
    }
    // The process id keeps the names of several running processes apart: process 4242 asks for
    // org.kde.StatusNotifierItem-4242-1. The name is requested after the objects are registered,
    // so a peer that finds the name also finds the objects.
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
    if (r == nullptr) return fail(fmt::format("own {}", name_));
    g_variant_unref(r);
    actions_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
                                                  "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &sniBackend::onAction, this, nullptr);
    // Comes last because onWatcher sends name_. The handler also fires for a watcher that is
    // already running, so that case needs no code of its own.
    watch_ = g_bus_watch_name_on_connection(conn_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &sniBackend::onWatcher,
                                            nullptr, this, nullptr);
    return Error();
  }

  // Called each time the watcher's name gains an owner, which registers the item anew with a
  // restarted panel. The call goes to that owner directly, and no reply is awaited, so a refusal
  // goes unnoticed.
  static void onWatcher(GDBusConnection* conn, const char*, const char* owner, void* self) {
    auto* b = static_cast<sniBackend*>(self);
    g_dbus_connection_call(conn, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", b->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
  }

  static void onAction(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       void* self) {
    auto* b = static_cast<sniBackend*>(self);
    // g_variant_get needs a value of exactly the format's type, so a signal of another shape is
    // dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    uint32_t id = 0;
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    bool ours = false;
    {
      std::lock_guard lock(b->mu_);
      // Only the latest clickable balloon counts; clicks on earlier ones are ignored. Zero means
      // that none has been shown yet, and so it must not match.
      ours = id != 0 && id == b->lastBalloon_;
    }
    // The lock is gone by now: the handler may show another balloon, which takes mu_ to store its
    // id.
    if (ours && std::string_view(action) == "default" && b->balloonClick_) b->balloonClick_();
  }

  // The notification flag decides whether the message is clickable: with it the "default" action
  // is offered and the id is remembered for onAction. The call is synchronous, so the caller waits
  // for the server's answer, for up to five seconds.
  Error balloon(const std::string& title, const std::string& body, bool notification) {
    const char* actions[] = {"default", "Open", nullptr};
    const char* none[] = {nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GError* gerr = nullptr;
    // NO_AUTO_START keeps the bus from launching a notification server for this message; with none
    // running the call fails and the error is returned. Only the body is escaped, since the title
    // is plain text in the notification standard.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss^asa{sv}i)", "Cairnbox", 0u, "", valid(title).c_str(), markupEscaped(valid(body)).c_str(),
                      notification ? actions : none, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &gerr);
    if (r == nullptr) {
      Error e = Errorf("notify: {}", gerr ? gerr->message : "failed");
      if (gerr) g_error_free(gerr);
      return e;
    }
    uint32_t id = 0;
    g_variant_get(r, "(u)", &id);
    g_variant_unref(r);
    if (notification) {
      std::lock_guard lock(mu_);
      lastBalloon_ = id;
    }
    return Error();
  }

  // Takes over a floating params; null stands for a signal without arguments. With no destination
  // given, the signal is broadcast.
  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, path, iface, signal, params, nullptr);
  }

  // Coalesces a burst of changes into one LayoutUpdated.
  void changed() {
    {
      std::lock_guard lock(mu_);
      // Counted even when a signal is already queued. Three quick edits take the revision from 1
      // to 4 and send a single LayoutUpdated with 4.
      ++revision_;
      if (pending_) return;
      pending_ = true;
    }
    // The signal is sent from the loop rather than here, which gives further changes time to join
    // it. It may still go out in the middle of a batch run on another thread; the GetLayout that
    // follows then waits for batch_.
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](void* self) -> gboolean {
          auto* b = static_cast<sniBackend*>(self);
          uint32_t rev = 0;
          {
            std::lock_guard lock(b->mu_);
            // Cleared under the same lock that reads the revision: a change made after this point
            // queues a new signal, so none is lost.
            b->pending_ = false;
            rev = b->revision_;
          }
          // Parent 0 is the root, which tells the host to read the whole menu again.
          b->emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(s, ctx_);
    // The context holds its own reference once the source is attached.
    g_source_unref(s);
  }

  // The properties of one entry (mu_ held); only the names asked for, all when none.
  GVariant* properties(int32_t id, const Entry& n, GVariant* names) {
    const auto wanted = [&](const char* name) {
      if (names == nullptr || g_variant_n_children(names) == 0) return true;
      for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        GVariant* v = g_variant_get_child_value(names, i);
        const bool same = std::string_view(g_variant_get_string(v, nullptr)) == name;
        g_variant_unref(v);
        if (same) return true;
      }
      return false;
    };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (n.separator) {
      if (wanted("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else if (id != 0 && wanted("label")) {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.label.c_str()));
    }
    // Only departures from the dbusmenu defaults are sent, so a plain entry that is enabled and
    // visible has just its label. A host that finds no "enabled" takes it as true.
    if (!n.enabled && wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    if (!n.visible && wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
    if (n.submenu && wanted("children-display")) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the subtree of an entry that must exist, with mu_ held. Depth counts the levels below
  // it: 0 gives the entry alone, 1 adds its children without theirs, and a negative depth goes all
  // the way down. Hidden entries are included and carry visible = false.
  GVariant* layout(int32_t id, int depth, GVariant* names) {
    const Entry& n = entries_.At(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int32_t c : n.children) {
        g_variant_builder_add(&children, "v", layout(c, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, n, names), &children);
  }

  static void onMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* params, GDBusMethodInvocation* inv, void* self) {
    auto* b = static_cast<sniBackend*>(self);
    const std::string m = method;
    const auto invalid = [&](const std::string& what) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", what.c_str());
    };
    if (m == "GetLayout") {
      // Waits for a redraw in progress. The revision is then read under the same mu_ lock as the
      // tree, so the two belong together.
      std::lock_guard whole(b->batch_);
      int32_t parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      std::unique_lock lock(b->mu_);
      if (b->entries_.Find(parent) == nullptr) {
        lock.unlock();
        g_variant_unref(names);
        return invalid(fmt::format("no menu entry {}", parent));
      }
      // The tree is floating until the reply below takes it over with "@".
      GVariant* tree = b->layout(parent, depth, names);
      const uint32_t rev = b->revision_;
      lock.unlock();
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", rev, tree));
    }
    if (m == "GetGroupProperties") {
      std::lock_guard whole(b->batch_);
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard lock(b->mu_);
        gsize n = 0;
        const auto* list = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &n, sizeof(int32_t)));
        for (gsize i = 0; i < n; ++i) {
          // An id without an entry is left out of the answer rather than failing the whole call.
          // The list points into the data of ids, which is therefore released only after the loop.
          if (const Entry* e = b->entries_.Find(list[i])) {
            g_variant_builder_add(&out, "(i@a{sv})", list[i], b->properties(list[i], *e, names));
          }
        }
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
    }
    if (m == "GetProperty") {
      std::lock_guard whole(b->batch_);
      int32_t id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::unique_lock lock(b->mu_);
      const Entry* e = b->entries_.Find(id);
      if (e == nullptr) {
        lock.unlock();
        return invalid(fmt::format("no menu entry {}", id));
      }
      GVariant* props = b->properties(id, *e, nullptr);
      lock.unlock();
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      // The properties are still floating here, so the reference is sunk and then dropped to free
      // them. v holds a reference of its own and stays valid.
      g_variant_unref(g_variant_ref_sink(props));
      if (v == nullptr) return invalid("no such property");
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    }
    // Unlike the reads, the event calls do not take batch_: the click handler runs inside them and
    // may redraw the menu through ui.batch, which would otherwise block on a mutex its own thread
    // holds. The reply is sent after the handler returns.
    if (m == "Event") {
      int32_t id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      uint32_t ts = 0;
      g_variant_get(params, "(i&s@vu)", &id, &event, &data, &ts);
      g_variant_unref(data);
      if (!b->click(id, event)) return invalid(fmt::format("no menu entry {}", id));
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      int32_t id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      uint32_t ts = 0;
      while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &ts)) {
        // An unknown id does not stop the rest. If entry 3 exists and 99 does not, events for both
        // handle 3 and return [99]. A disabled entry is not listed as an error, as click returns
        // true for it.
        if (!b->click(id, event)) g_variant_builder_add(&errors, "i", id);
        g_variant_unref(data);
      }
      g_variant_iter_free(it);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    }
    // False says that the menu needs no refresh before it opens; changes are announced by
    // LayoutUpdated as they happen.
    if (m == "AboutToShow") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    if (m == "AboutToShowGroup") {
      GVariantBuilder none, errors;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &none, &errors));
    }
    invalid("unknown method");
  }

  // A click of an entry on show and enabled is handed on; any other event is ignored. False for
  // an entry that does not exist.
  bool click(int32_t id, std::string_view event) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto [exists, clickable] = entries_.Clickable(id);
      if (!exists) return false;
      if (event != "clicked") return true;
      // The handler is taken out under the lock and run after it, so it may edit or remove its own
      // entry. For an entry that exists but cannot be clicked it is expected to be empty, which
      // the test below allows for.
      fn = std::move(clickable);
    }
    if (fn) fn();
    return true;
  }

  static GVariant* onMenuGet(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                             void*) {
    const std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // What remains of the properties in kMenuXML is IconThemePath, an empty list because the icon
    // is sent as pixels.
    return g_variant_new_strv(nullptr, 0);
  }

  static void onItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                         GDBusMethodInvocation* inv, void* self) {
    auto* b = static_cast<sniBackend*>(self);
    // The other methods, ContextMenu, SecondaryActivate and Scroll, are answered without doing
    // anything, so the host gets a reply instead of an error.
    if (std::string_view(method) == "Activate" && b->activate_) b->activate_();
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onItemGet(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                             void* self) {
    auto* b = static_cast<sniBackend*>(self);
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("yeldd");
    if (p == "Title") return g_variant_new_string("Cairnbox");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // The answers above are constants; from here on state that other threads may change is read.
    std::lock_guard lock(b->mu_);
    if (p == "Status") return g_variant_new_string(b->passive_ ? "Passive" : "Active");
    GVariantBuilder icons;
    g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
    // Two sizes are offered for the host to choose from. The tooltip carries the same pictures.
    for (int size : {22, 44}) g_variant_builder_add_value(&icons, iconPixmap(size));
    if (p == "IconPixmap") return g_variant_builder_end(&icons);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&icons), valid(b->tooltip_).c_str(), "");
    }
    // A builder that was not ended must be cleared, or its contents leak.
    g_variant_builder_clear(&icons);
    return nullptr;
  }

  GDBusConnection* conn_;
  GMainContext* ctx_;
  GMainLoop* loop_ = nullptr;
  std::vector<unsigned> registered_;
  unsigned watch_ = 0, actions_ = 0;
  std::string name_;
  std::function<void()> activate_, balloonClick_;

  // Guards entries_ and the fields after it. It is not recursive, so it is released before
  // callbacks run and before changed(), which takes it again.
  std::mutex mu_;
  // Held by a redraw of the menu and by each read of it, so no read sees half a redraw; taken
  // before mu_.
  std::mutex batch_;
  Entries entries_;
  uint32_t revision_ = 1;
  bool pending_ = false;
  bool passive_ = false;
  std::string tooltip_ = "Cairnbox";
  uint32_t lastBalloon_ = 0;

  friend class sniItem;
};

std::shared_ptr<MenuItem> sniItem::AddSubMenuItem(const std::string& title, const std::string&) {
  return b_->add(id_, title, false);
}
void sniItem::Disable() {
  // exchange returns the old value, so the edit counts as a change only when the entry was enabled
  // until now. Show negates it, because there the change is from false to true.
  b_->edit(id_, [](Entry& n) { return std::exchange(n.enabled, false); });
}
void sniItem::Hide() {
  b_->edit(id_, [](Entry& n) { return std::exchange(n.visible, false); });
}
void sniItem::Show() {
  b_->edit(id_, [](Entry& n) { return !std::exchange(n.visible, true); });
}
void sniItem::Remove() { b_->remove(id_); }
void sniItem::SetTitle(const std::string& title) {
  // Made valid before the comparison, as the stored label is; otherwise a title with broken bytes
  // would look new each time it was set.
  const std::string text = valid(title);
  b_->edit(id_, [&](Entry& n) {
    if (n.label == text) return false;
    n.label = text;
    return true;
  });
}
void sniItem::SetTooltip(const std::string&) {}  // dbusmenu entries have no tooltips
void sniItem::OnClick(std::function<void()> fn) {
  b_->edit(id_, [&](Entry& n) {
    n.click = std::move(fn);
    // The handler is not among the properties a host reads, so replacing it announces nothing.
    return false;
  });
}

}  // namespace

Result<std::unique_ptr<Backend>> NewBackend() {
  // The session's bus as the desktop announces it; never one started for the occasion.
  const procrun::Env& env = procrun::ProcessEnv();
  std::string bus = env.Lookup("DBUS_SESSION_BUS_ADDRESS").value_or("");
  if (bus.empty()) {
    const std::string runtime = env.Lookup("XDG_RUNTIME_DIR").value_or("");
    std::error_code ec;
    // The error_code form makes a missing or unreadable path count as no socket instead of
    // throwing. With the runtime folder /r, the socket tried is /r/bus.
    if (!runtime.empty() && std::filesystem::is_socket(runtime + "/bus", ec)) bus = "unix:path=" + runtime + "/bus";
  }
  if (bus.empty()) return std::unexpected(Error("no desktop session bus"));
  GError* gerr = nullptr;
  const char* address = bus.c_str();
  GMainContext* ctx = g_main_context_new();
  // The connection emits its own signals in the context that is the thread's default while it is
  // constructed. The pop comes before the null check, so it happens on failure as well.
  g_main_context_push_thread_default(ctx);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  g_main_context_pop_thread_default(ctx);
  if (conn == nullptr) {
    Error e = Errorf("no session bus: {}", gerr ? gerr->message : "unknown");
    if (gerr) g_error_free(gerr);
    // No backend has taken over the context yet, so it is released here.
    g_main_context_unref(ctx);
    return std::unexpected(e);
  }
  // Losing the session bus, as at logout, must not end the whole process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return std::unique_ptr<Backend>(std::make_unique<sniBackend>(conn, ctx));
}

}  // namespace yeld::tray
