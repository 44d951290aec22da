// Test doubles of a desktop session for the tray and the receivers: a private session bus
// (dbus-daemon --session of the test's own) and peers on it that record what they are sent: a
// notification server, a StatusNotifierItem watcher and a client of an item's menu.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yeld::tray::testing {

// A dbus-daemon of the test's own; ended with the object.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty when the daemon could not start (the reason in error()).
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  std::string dir_, address_, error_;
};

// One connection to the bus served by a GLib main loop on a thread of its own.
class Peer {
 public:
  explicit Peer(const std::string& address);
  virtual ~Peer();
  GDBusConnection* connection() const { return conn_; }
  // Runs fn on the peer's thread and waits for it.
  void Sync(const std::function<void()>& fn);
  // The unique name of the connection.
  std::string Name() const;
  // Calls a method and waits at most timeout; the reply, or null with the error in *error.
  GVariant* Call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, std::string* error = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Own(const std::string& name);

 protected:
  // Waits until pred holds under mu (notified through cv) or the time runs out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  std::mutex mu_;
  std::condition_variable cv_;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
};

struct Sent {
  std::string app, title, body;
  std::vector<std::string> actions;
  uint32_t id = 0;
};

// org.freedesktop.Notifications: records every Notify; ActionInvoked emits the signal of a click.
class NotificationServer : public Peer {
 public:
  explicit NotificationServer(const std::string& address);
  std::vector<Sent> Received();
  // Waits until at least n notifications came.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Invoke(uint32_t id, const std::string& action);

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* inv, void* self);
  std::vector<Sent> sent_;
  uint32_t next_ = 1;
};

// org.kde.StatusNotifierWatcher: records the items registered with it.
class ItemWatcher : public Peer {
 public:
  explicit ItemWatcher(const std::string& address);
  std::vector<std::string> Items();
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static void onCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* inv, void* self);
  static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                         GError**, void* self);
  std::vector<std::string> items_;
};

// One row of a com.canonical.dbusmenu layout.
struct Row {
  int32_t id = 0;
  std::string label, type, children_display;
  bool enabled = true, visible = true;
  std::vector<Row> children;
};

// Reads and clicks the menu of an item.
class MenuClient : public Peer {
 public:
  MenuClient(const std::string& address, std::string dest, std::string path = "/MenuBar");
  // The whole layout; a root with no label when the call failed (the error in *error).
  Row Layout(std::string* error = nullptr);
  // Sends a "clicked" event to the row; the call's error, empty on success.
  std::string Click(int32_t id);
  // Waits until the menu says its layout changed after `since` updates; the count seen.
  int Updates();
  bool WaitUpdates(int since, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A property of the item itself (org.kde.StatusNotifierItem).
  GVariant* ItemProperty(const std::string& item_path, const std::string& name);

 private:
  std::string dest_, path_;
  int updates_ = 0;
  unsigned sub_ = 0;
};

// The first row, depth first, whose label is label; null when none.
const Row* Find(const Row& root, const std::string& label);
// The first row whose label begins with prefix.
const Row* FindPrefix(const Row& root, const std::string& prefix);

}  // namespace yeld::tray::testing
