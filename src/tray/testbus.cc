/*
 * Starts a private D-Bus daemon in a temporary directory and puts peers on it that play the
 * notification service, the tray item watcher and a menu host. A peer has one connection and one
 * thread running a GLib loop; the subclasses register objects or subscribe to signals through
 * Sync, so incoming messages are handled on that thread. Handlers record what arrives under mu_
 * and notify cv_, while the test's thread reads copies or blocks in WaitFor on the same pair.
 * Outgoing calls block the thread that makes them. Peers can talk only while the SessionBus lives,
 * as its destructor ends the daemon.
 */
#include "tray/testbus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace yeld::tray::testing {

namespace {

// A bus that lets every peer own and send anything and starts no services of the machine.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";

// Copies the bytes out, so the result stays valid after the caller unreferences v. v must be of a
// string type.
std::string text(GVariant* v) {
  gsize n = 0;
  const char* s = g_variant_get_string(v, &n);
  return std::string(s, n);
}

}  // namespace

SessionBus::SessionBus() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer to a
  // literal.
  char dir[] = "/tmp/yeld-bus-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = dir;
  const std::string conf = dir_ + "/bus.conf";
  {
    // The inner scope closes the stream, and so flushes the file, before the daemon is started and
    // reads it.
    std::ofstream f(conf);
    char buf[1024];
    // kConfig is the format string: its single %s takes the directory in which the daemon creates
    // its socket. A literal percent sign added to that text would have to be doubled.
    snprintf(buf, sizeof buf, kConfig, dir);
    f << buf;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's standard output becomes the pipe's write end, which is where --print-address puts
  // the address.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // argv points into this string, so it has to stay alive and unchanged until posix_spawnp has
  // returned.
  std::string config_arg = "--config-file=" + conf;
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                             const_cast<char*>("--print-address"), nullptr};
  pid_t pid = -1;
  // The program is looked up in PATH. With --nofork the daemon stays the direct child, so this pid
  // is the one the destructor can signal and wait for.
  const int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the parent's copy of the write end, a daemon that exits early would not show
  // up as end of file, and the loop below would sit out its full timeout.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error_ = "dbus-daemon cannot be started";
    return;
  }
  // Stored before the address is read, so the destructor also ends a daemon that started but
  // printed nothing.
  pid_ = pid;
  std::string line;
  // The address is read byte by byte up to the newline. The 10000 ms limit applies to each wait,
  // not to the whole line; a timeout, a read error or end of file also stops the loop.
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  address_ = line;
}

SessionBus::~SessionBus() {
  // The check matters beyond tidiness: kill with -1, the value pid_ keeps when no daemon was
  // started, would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Collects the child so it leaves no zombie, and makes sure the daemon is gone before its
    // directory is removed.
    waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Connects on the new thread and returns once the attempt is over, so conn_ is settled from then
// on: a connection, or null when the bus could not be reached. The locals are captured by
// reference, while address is copied into the thread.
Peer::Peer(const std::string& address) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::mutex m;
  std::condition_variable ready;
  bool started = false;
  thread_ = std::thread([&, address] {
    // GDBus delivers method calls and signals to the context that is the thread default at
    // registration. Making ctx_ the default here is what lets handlers registered through Sync run
    // in this loop.
    g_main_context_push_thread_default(ctx_);
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    {
      std::lock_guard l(m);
      started = true;
    }
    ready.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  std::unique_lock l(m);
  // The flag covers a thread that finished connecting before this wait began, as well as spurious
  // wakeups.
  ready.wait(l, [&] { return started; });
}

Peer::~Peer() {
  // The loop is stopped and its thread joined first, because that thread uses the loop, the
  // context and the connection released below.
  g_main_loop_quit(loop_);
  thread_.join();
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

// Posts a job to ctx_ and blocks until it has run. Called on the peer's own thread, which owns the
// context, g_main_context_invoke runs the job at once, so the wait finds done already set and does
// not deadlock.
void Peer::Sync(const std::function<void()>& fn) {
  struct job {
    const std::function<void()>* fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } j{&fn};
  g_main_context_invoke(
      ctx_,
      [](void* p) -> gboolean {
        auto* jp = static_cast<job*>(p);
        (*jp->fn)();
        // The job lives on the stack of the waiting Sync. Notifying while the lock is held keeps
        // that Sync from returning and destroying the condition variable during the notification.
        std::lock_guard l(jp->m);
        jp->done = true;
        jp->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &j);
  std::unique_lock l(j.m);
  j.cv.wait(l, [&] { return j.done; });
}

// Empty when the peer has no connection.
std::string Peer::Name() const { return conn_ ? g_dbus_connection_get_unique_name(conn_) : ""; }

// Blocks the calling thread. A floating args value, as g_variant_new returns, is consumed by the
// GDBus call; a non-null reply belongs to the caller, who must unreference it.
GVariant* Peer::Call(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& method, GVariant* args, std::string* error,
                     std::chrono::milliseconds timeout) {
  if (conn_ == nullptr) {
    if (error) *error = "not connected";
    return nullptr;
  }
  GError* err = nullptr;
  // No reply type is given, so a reply of any signature is accepted and the caller has to unpack
  // it with the right format. NO_AUTO_START keeps the bus from launching a service for an unowned
  // name, so such a call fails instead.
  GVariant* reply = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(timeout.count()), nullptr, &err);
  if (err != nullptr) {
    if (error) *error = err->message;
    g_error_free(err);
    return nullptr;
  }
  if (error) error->clear();
  return reply;
}

// Asks the bus for the name without queueing for it. Reply code 1 means this connection became the
// primary owner; if another peer holds the name, the code differs and the result is false.
bool Peer::Own(const std::string& name) {
  GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */));
  if (r == nullptr) return false;
  uint32_t code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;
}

// pred runs with mu_ held, and mu_ is not recursive, so pred must read the guarded fields
// directly; calling a method that locks, such as Received or Items, would deadlock. Returns the
// last value of pred, so false means the time ran out.
bool Peer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, pred);
}

NotificationServer::NotificationServer(const std::string& address) : Peer(address) {
  static const char* xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "</interface></node>";
  // Registered on the peer's thread so that onCall runs in its loop, and before the name is
  // requested, so a client that finds the name also finds the object.
  Sync([&] {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection(), "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can be released here.
    g_dbus_node_info_unref(info);
  });
  Own("org.freedesktop.Notifications");
}

void NotificationServer::onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                GVariant* params, GDBusMethodInvocation* inv, void* self) {
  auto* s = static_cast<NotificationServer*>(self);
  const std::string m = method;
  if (m == "Notify") {
    // The arguments used are 0 (application), 3 (title), 4 (body) and 5 (actions); the rest are
    // skipped. Each child value is a new reference and has to be released after its text is
    // copied.
    Sent n;
    GVariant* v = g_variant_get_child_value(params, 0);
    n.app = text(v);
    g_variant_unref(v);
    v = g_variant_get_child_value(params, 3);
    n.title = text(v);
    g_variant_unref(v);
    v = g_variant_get_child_value(params, 4);
    n.body = text(v);
    g_variant_unref(v);
    v = g_variant_get_child_value(params, 5);
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* a = g_variant_get_child_value(v, i);
      n.actions.push_back(text(a));
      g_variant_unref(a);
    }
    g_variant_unref(v);
    {
      // Ids count up from 1 whatever the caller passed as the id to replace, so a replacement is
      // recorded as another entry: two calls get ids 1 and 2.
      std::lock_guard l(s->mu_);
      n.id = s->next_++;
      s->sent_.push_back(n);
    }
    s->cv_.notify_all();
    // The reply goes out after the record is stored, so a sender that has its id can already be
    // found in Received().
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
  } else {
    // Other methods, CloseNotification among them, get an empty reply and leave no record.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

std::vector<Sent> NotificationServer::Received() {
  std::lock_guard l(mu_);
  return sent_;
}

bool NotificationServer::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return sent_.size() >= n; }, timeout);
}

// Broadcasts to every listener on the bus, not just to the sender of the notification. id is not
// checked against the recorded ones.
void NotificationServer::Invoke(uint32_t id, const std::string& action) {
  Sync([&] {
    g_dbus_connection_emit_signal(connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    // Waits until the signal has been written to the connection, so it is no longer sitting in a
    // local queue when Invoke returns.
    g_dbus_connection_flush_sync(connection(), nullptr, nullptr);
  });
}

ItemWatcher::ItemWatcher(const std::string& address) : Peer(address) {
  static const char* xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";
  Sync([&] {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&ItemWatcher::onCall, &ItemWatcher::onGet, nullptr, {}};
    g_dbus_connection_register_object(connection(), "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
  });
  Own("org.kde.StatusNotifierWatcher");
}

void ItemWatcher::onCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                         GVariant* params, GDBusMethodInvocation* inv, void* self) {
  auto* s = static_cast<ItemWatcher*>(self);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    GVariant* v = g_variant_get_child_value(params, 0);
    std::string item = text(v);
    g_variant_unref(v);
    // An item may register with just an object path; the sender's unique name is then put in front
    // so the entry tells whose it is. For example, "/Item" from ":1.5" is stored as ":1.5/Item",
    // while a bus name is stored unchanged.
    if (!item.empty() && item[0] == '/') item = std::string(sender) + item;
    {
      std::lock_guard l(s->mu_);
      s->items_.push_back(item);
    }
    s->cv_.notify_all();
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* ItemWatcher::onGet(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                             void* self) {
  auto* s = static_cast<ItemWatcher*>(self);
  const std::string p = prop;
  // Reports a host as present although none has to register, so that items see a tray that can
  // show them.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // The remaining declared property is the list of items, so any other name ends up here. The lock
  // is needed because the test's thread may be reading items_ too.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard l(s->mu_);
  for (const auto& i : s->items_) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

std::vector<std::string> ItemWatcher::Items() {
  std::lock_guard l(mu_);
  return items_;
}

bool ItemWatcher::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return items_.size() >= n; }, timeout);
}

namespace {

// Turns an (ia{sv}av) value into a Row and recurses into its children. Properties missing from the
// dictionary keep the defaults of Row, so a row without "enabled" or "visible" counts as both. v
// stays the caller's.
Row parseRow(GVariant* v) {
  Row r;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &r.id, &props, &children);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const char* key = nullptr;
  GVariant* value = nullptr;
  // key is borrowed from the dictionary, but value is a new reference on each step and is released
  // at the end of the body.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "label") r.label = text(value);
    if (k == "type") r.type = text(value);
    if (k == "children-display") r.children_display = text(value);
    if (k == "enabled") r.enabled = g_variant_get_boolean(value);
    if (k == "visible") r.visible = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children arrive wrapped in a variant, so two references are taken for each: the wrapper and
    // the row inside it.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    r.children.push_back(parseRow(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return r;
}

}  // namespace

MenuClient::MenuClient(const std::string& address, std::string dest, std::string path)
    : Peer(address), dest_(std::move(dest)), path_(std::move(path)) {
  // Subscribing on the peer's thread makes the callback run in its loop. The null sender accepts
  // the signal from any connection; only the object path narrows it.
  Sync([&] {
    sub_ = g_dbus_connection_signal_subscribe(
        connection(), nullptr, "com.canonical.dbusmenu", "LayoutUpdated", path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, void* self) {
          auto* c = static_cast<MenuClient*>(self);
          {
            std::lock_guard l(c->mu_);
            ++c->updates_;
          }
          c->cv_.notify_all();
        },
        this, nullptr);
  });
}

Row MenuClient::Layout(std::string* error) {
  const char* none[] = {nullptr};
  // Parent 0 with depth -1 asks for the whole tree from the root, and the empty name list asks for
  // all properties.
  GVariant* r = Call(dest_, path_, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none), error);
  if (r == nullptr) return Row{};
  uint32_t revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  Row root = parseRow(layout);
  g_variant_unref(layout);
  g_variant_unref(r);
  return root;
}

std::string MenuClient::Click(int32_t id) {
  std::string error;
  GVariant* r = Call(dest_, path_, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (r != nullptr) g_variant_unref(r);
  return error;
}

int MenuClient::Updates() {
  std::lock_guard l(mu_);
  return updates_;
}

// Take since from Updates() before the action that should change the menu. With since 3, the wait
// ends once the count reaches 4, even if that signal came before the wait began.
bool MenuClient::WaitUpdates(int since, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return updates_ > since; }, timeout);
}

// Unpacks the variant from the reply. The caller must unreference the result; null stands for a
// failed call, whose error text is dropped.
GVariant* MenuClient::ItemProperty(const std::string& item_path, const std::string& name) {
  GVariant* r = Call(dest_, item_path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (r == nullptr) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// The pointer leads into root, so it is valid only while root lives and its rows are not changed.
const Row* Find(const Row& root, const std::string& label) {
  if (root.label == label) return &root;
  for (const Row& c : root.children) {
    if (const Row* f = Find(c, label)) return f;
  }
  return nullptr;
}

const Row* FindPrefix(const Row& root, const std::string& prefix) {
  // Every label starts with the empty string, so without this check an empty prefix would match
  // the root.
  if (!prefix.empty() && root.label.starts_with(prefix)) return &root;
  for (const Row& c : root.children) {
    if (const Row* f = FindPrefix(c, prefix)) return f;
  }
  return nullptr;
}

}  // namespace yeld::tray::testing
