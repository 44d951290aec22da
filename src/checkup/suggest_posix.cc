// Where chat applications keep received files on Linux: WeChat for Linux under the Documents
// folder (xwechat_files/<account>/msg/file), Telegram Desktop, Feishu and Lark under Downloads.
// QQ and the Captures folder of Windows have no Linux counterpart.
#include "checkup/dirfs.h"
#include "checkup/suggest.h"
#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::checkup {

namespace {

// XDG_DOCUMENTS_DIR of the user-dirs file, "$HOME/" expanded; empty when it is not set there.
// The file is read as the shell that sources it would: the last line setting it wins.
std::string xdgDocuments(const procrun::Env& env, const std::string& home) {
  std::string config = env.Get("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = pathutil::Join({home, ".config"});
  auto text = dirfs::ReadHead(pathutil::Join({config, "user-dirs.dirs"}), 64 * 1024);
  if (!text) return "";
  std::string found;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with("\"")) continue;
    std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.find('\\') != std::string_view::npos) {
      found.clear();
    } else if (value.starts_with("$HOME/")) {
      found = pathutil::Join({home, value.substr(6)});
    } else if (value.starts_with("/")) {
      found = pathutil::Clean(value);
    } else {
      found.clear();
    }
  }
  return found;
}

}  // namespace

Result<std::vector<ProbeCandidate>> PlatformSuggestedCandidates(const Context& ctx,
                                                                const procrun::Env& env) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string documents, downloads;
  if (!env.Get("YELD_USER_HOME").empty()) {
    userdirs::Dir home = userdirs::Home(env);
    if (!home.err) {
      documents = pathutil::Join({home.path, "Documents"});
      downloads = pathutil::Join({home.path, "Downloads"});
    }
  } else {
    userdirs::Dir home = userdirs::Home(env);
    if (!home.err) {
      documents = xdgDocuments(env, home.path);
      if (documents.empty()) documents = pathutil::Join({home.path, "Documents"});
    }
    if (userdirs::Dir d = userdirs::Downloads(env); !d.err) downloads = d.path;
  }
  std::vector<ProbeCandidate> out;
  if (!documents.empty()) {
    out.push_back({"wechat-file", "wechat", 30, "modified", documents,
                   {"xwechat_files", "*", "msg", "file"}, 1});
  }
  if (!downloads.empty()) {
    out.push_back({"telegram", "telegram", 30, "first-seen", downloads, {"Telegram Desktop"}, -1});
    out.push_back({"feishu", "feishu", 30, "first-seen", downloads, {"Feishu"}, -1});
    out.push_back({"feishu", "feishu", 30, "first-seen", downloads, {"Lark"}, -1});
  }
  return out;
}

}  // namespace yeld::checkup
