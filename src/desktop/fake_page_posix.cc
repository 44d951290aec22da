// A GTK module the window's tests load into yeld-gui (through GTK_MODULES) to play a user on the
// page: once the page has loaded, it asks the back end to add every file of the folder that
// YELD_FAKE_PAGE_ADD names, for seven days, and asks to quit in the same moment, as a page
// closed right after a change does. It writes "fake page: asked" to standard output when it has.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// A JSON string of the text (the test's paths hold no control characters).
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string script() {
  const char* folder = std::getenv("YELD_FAKE_PAGE_ADD");
  std::string paths;
  std::error_code ec;
  if (folder != nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      if (!paths.empty()) paths.push_back(',');
      paths.append(jsonString(entry.path().string()));
    }
  }
  std::string js = "window.yeld.API.Add([";
  js.append(paths);
  js.append("], \"7d\", \"\"); window.yeld.quit();");
  return js;
}

WebKitWebView* pageView() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

gboolean poll(gpointer) {
  WebKitWebView* view = pageView();
  if (view == nullptr || webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !std::string_view(uri).starts_with("yeld://app/")) return G_SOURCE_CONTINUE;
  const std::string js = script();
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  std::printf("fake page: asked\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_timeout_add(50, &poll, nullptr);
}
