/*
 * Finds the path of the running program and builds from it the hook command lines, plain or for
 * WSL. It also tells whether the parent process is Explorer. Both command builders go through
 * ResolvedSlashes and return an empty string when no path can be had.
 */
#include <filesystem>

#include "cli/cmdutil/cmdutil.h"
#include "errors/quote.h"
#include "procrun/procrun.h"

namespace yeld::cli::cmdutil {

namespace {

std::string ResolvedSlashes(const Executable& exe, bool* ok) {
  auto path = exe.Path();
  *ok = static_cast<bool>(path);
  if (!path) return {};
  std::error_code ec;
  // canonical follows links and needs the file to exist; with ec it reports failure instead of
  // throwing, and the unresolved path is used.
  std::filesystem::path resolved = std::filesystem::canonical(*path, ec);
  std::string text = ec ? *path : resolved.string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace

Result<std::string> Executable::Path() const {
  // A set fn replaces the lookup of the real executable.
  if (fn) return fn();
  return procrun::SelfExecutable();
}

std::string Executable::HookCommand(std::string_view agent) const {
  bool ok = false;
  std::string path = ResolvedSlashes(*this, &ok);
  if (!ok) return {};
  return Quote(path) + " hook " + std::string(agent);
}

std::string Executable::WSLHookCommand(std::string_view agent) const {
  bool ok = false;
  std::string path = ResolvedSlashes(*this, &ok);
  if (!ok) return {};
  std::string wsl = procrun::WSLExecutable(path);
  // Without this an empty path would yield the command " hook " plus the agent.
  if (wsl.empty()) return {};
  return wsl + " hook " + std::string(agent);
}

bool IsExplorerImage(std::string_view image) {
  // With no separator the whole string is the name. "C:\Windows\Explorer.EXE" is cut to
  // "Explorer.EXE" and lowered to match.
  const size_t slash = image.find_last_of("/\\");
  if (slash != std::string_view::npos) image.remove_prefix(slash + 1);
  std::string base(image);
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return base == "explorer.exe";
}

bool parentIsExplorer() {
  auto image = ParentImage();
  return image && IsExplorerImage(*image);
}

}  // namespace yeld::cli::cmdutil
