// The notification-area icon and its menu as the platform draws them: a message loop, the
// entries, the icon's visibility, balloons, and the icon's own activation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "tray/menu.h"

namespace yeld::tray {

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the message loop until Stop; ready runs on the loop once the icon can be used.
  virtual Error Run(const std::function<void()>& ready) = 0;
  // Ends the loop; from any thread, any number of times.
  virtual void Stop() = 0;
  virtual MenuUI UI() = 0;
  virtual Error SetVisible(bool visible) = 0;
  // A balloon on the icon (a notification of the desktop), silent.
  virtual Error ShowBalloon(const std::string& title, const std::string& body) = 0;
  // What the icon's activation (a double-click) and a click on a balloon do; set before Run.
  virtual void OnActivate(std::function<void()> fn) = 0;
  virtual void OnBalloonClick(std::function<void()> fn) = 0;
};

// The platform's icon; an error where there is none (no desktop session).
Result<std::unique_ptr<Backend>> NewBackend();

}  // namespace yeld::tray
