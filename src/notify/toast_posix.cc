// A toast on Linux is one org.freedesktop.Notifications notification, through the same sender as
// the daemon's notifications.
#include "notify/notify.h"
#include "notify/toast.h"

namespace yeld::notify {

Error Toast(std::string_view title, std::string_view body) {
  Notification n;
  n.Kind = "context-menu";
  n.Title = ToastText(title);
  n.Body = ToastText(body);
  return DesktopNotifier()->Notify(n);
}

}  // namespace yeld::notify
