// Where chat and capture applications keep received files on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "checkup/suggest.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::checkup {

namespace {

// Gives the folder's path, or empty text when the lookup fails or the path has no strict
// conversion from UTF-16. The caller takes empty text to mean that the place is not probed.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    if (auto narrow = utf16::NarrowStrict(path)) out = *narrow;
  }
  // The buffer belongs to the caller and has to be released after a failed lookup too; a null
  // pointer is accepted here.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

// With YELD_USER_HOME set, every place is derived from that home and the known folders are not
// asked. The order of the list matters: results follow it, and the first folder found for a base
// identifier gets the plain one.
Result<std::vector<ProbeCandidate>> PlatformSuggestedCandidates(const Context& ctx,
                                                                const procrun::Env& env) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string documents, videos, downloads, roaming;
  if (!env.Get("YELD_USER_HOME").empty()) {
    userdirs::Dir home = userdirs::Home(env);
    if (!home.err) {
      documents = pathutil::Join({home.path, "Documents"});
      videos = pathutil::Join({home.path, "Videos"});
      downloads = pathutil::Join({home.path, "Downloads"});
      roaming = pathutil::Join({home.path, "AppData", "Roaming"});
    }
  } else {
    documents = knownFolder(FOLDERID_Documents);
    videos = knownFolder(FOLDERID_Videos);
    roaming = knownFolder(FOLDERID_RoamingAppData);
    if (userdirs::Dir d = userdirs::Downloads(env); !d.err) downloads = d.path;
  }
  // A custom WeChat parent is added to Documents and does not replace it. Both storage layouts are
  // tried under each, so two parents give four candidates.
  std::vector<std::string> parents;
  if (!documents.empty()) parents.push_back(documents);
  if (std::string custom = ReadWeChatCustomParent(roaming); !custom.empty()) {
    parents.push_back(custom);
  }
  std::vector<ProbeCandidate> out;
  for (const auto& p : parents) {
    // The closing 1 is the index of "*" among the segments; candidates without a wildcard carry
    // -1.
    out.push_back({"wechat-file", "wechat", 30, "modified", p,
                   {"WeChat Files", "*", "FileStorage", "File"}, 1});
    out.push_back({"wechat-file", "wechat", 30, "modified", p,
                   {"xwechat_files", "*", "msg", "file"}, 1});
  }
  if (!documents.empty()) {
    out.push_back({"qq-filerecv", "qq", 30, "first-seen", documents,
                   {"Tencent Files", "*", "FileRecv"}, 1});
  }
  if (!videos.empty()) {
    out.push_back({"captures", "captures", 30, "first-seen", videos, {"Captures"}, -1});
  }
  if (!downloads.empty()) {
    out.push_back({"telegram", "telegram", 30, "first-seen", downloads, {"Telegram Desktop"}, -1});
    // Feishu and Lark share one base identifier, so when both folders exist the Lark one is told
    // apart by its path hash.
    out.push_back({"feishu", "feishu", 30, "first-seen", downloads, {"Feishu"}, -1});
    out.push_back({"feishu", "feishu", 30, "first-seen", downloads, {"Lark"}, -1});
  }
  return out;
}

}  // namespace yeld::checkup
