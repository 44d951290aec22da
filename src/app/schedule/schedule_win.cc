#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <shellapi.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/instance.h"
#include "app/schedule/schedule.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "errors/quote.h"
#include "errors/utf16.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"
#include "shellint/regtxn/runkey.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::app::schedule {

std::string schtasksText(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // UTF-16 with its byte-order mark, or plain ASCII text in UTF-16 (every odd byte zero).
  const bool bom = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  if (bom || (bytes.size() % 2 == 0 && bytes.size() >= 2 && bytes[1] == '\0')) {
    std::wstring wide(bytes.size() / 2, L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return utf16::Narrow(std::wstring_view(wide).substr(bom ? 1 : 0));
  }
  const int n = static_cast<int>(bytes.size());
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0) > 0) {
    return std::string(bytes);
  }
  // Text for a console is written in the console's code page, the OEM one where there is none.
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  const int size = MultiByteToWideChar(page, 0, bytes.data(), n, nullptr, 0);
  if (size <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), n, wide.data(), size);
  return utf16::Narrow(wide);
}

namespace platform {
std::string StartupKeyPath(const std::string& data_dir) {
  std::wstring wide = utf16::Widen(pathutil::Clean(data_dir));
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return utf16::Narrow(wide);
}
}  // namespace platform

namespace {

namespace stdfs = std::filesystem;

constexpr int kNotFound = static_cast<int>(0x80070002u);

Error MakeDir(const std::string& dir) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(utf16::Widen(dir)), ec);
  if (ec) return Errorf("create {}: {}", dir, ec.message());
  return Error();
}

const procrun::Env& Env() { return ops().env != nullptr ? *ops().env : procrun::ProcessEnv(); }

procrun::Output Schtasks(const std::vector<std::string>& args) {
  if (ops().run) return ops().run(args);
  procrun::Output out;
  auto path = procrun::LookPath("schtasks", Env());
  if (!path) {
    out.error = path.error();
    return out;
  }
  procrun::Command cmd;
  cmd.path = *path;
  cmd.args = args;
  cmd.env = procrun::ProcessEnv().Entries();
  cmd.timeout = std::chrono::seconds(30);
  cmd.wait_delay = std::chrono::milliseconds(200);
  procrun::Output ran = procrun::RealRunner().Run(Context(), cmd);
  ran.out = schtasksText(ran.out);
  ran.err = schtasksText(ran.err);
  return ran;
}

// A task's definition as /Query /XML prints it; anything else (Wine's schtasks exits 0 and
// prints nothing) proves no task.
bool IsTaskXML(std::string_view text) { return text.find("<Task") != std::string_view::npos; }

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string Printed(const procrun::Output& out) { return Trim(out.out + out.err); }

Result<std::string> Query(const std::string& name) {
  procrun::Output out = Schtasks({"/Query", "/TN", name, "/XML", "/HRESULT"});
  if (!out.error && IsTaskXML(out.out)) return Printed(out);
  if (!out.error) {
    return Fail(Wrapf(fs::ErrNotFound, "scheduled task {} (schtasks printed no task definition)",
                      Quote(name)));
  }
  if (out.exit_code == kNotFound) return Fail(Wrapf(fs::ErrNotFound, "scheduled task {}", Quote(name)));
  return Fail(Error(fmt::format("query scheduled task {}: {}: {}", Quote(name), out.error.Message(),
                                Printed(out)),
                    {out.error}));
}

Error Register(const std::string& name, const std::string& xml, bool replace) {
  wchar_t dir[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, dir) == 0) return Error("temporary folder not found");
  const std::string path = pathutil::Join(
      {utf16::Narrow(dir), fmt::format("yeld-task-{}.xml", hashing::Sha256Hex(xml + name).substr(0, 12))});
  {
    std::wstring wide = utf16::Widen(xml);
    std::ofstream f(stdfs::path(utf16::Widen(path)), std::ios::binary | std::ios::trunc);
    f.write("\xFF\xFE", 2);
    f.write(reinterpret_cast<const char*>(wide.data()), static_cast<std::streamsize>(wide.size() * 2));
    f.close();
    if (!f) {
      std::error_code ec;
      stdfs::remove(stdfs::path(utf16::Widen(path)), ec);
      return Errorf("write {}", path);
    }
  }
  std::vector<std::string> args = {"/Create", "/TN", name, "/XML", path};
  if (replace) args.push_back("/F");
  procrun::Output out = Schtasks(args);
  std::error_code ec;
  stdfs::remove(stdfs::path(utf16::Widen(path)), ec);
  if (out.error) return Error(fmt::format("schtasks /Create: {}: {}", out.error.Message(), Printed(out)), {out.error});
  return Error();
}

Error Delete(const std::string& name, std::string_view what) {
  procrun::Output out = Schtasks({"/Delete", "/TN", name, "/F", "/HRESULT"});
  if (out.error) return Error(fmt::format("{}: {}: {}", what, out.error.Message(), Printed(out)), {out.error});
  return Error();
}

Result<std::string> Account() {
  if (ops().account) return ops().account();
  wchar_t buf[512];
  ULONG size = 512;
  if (!GetUserNameExW(NameSamCompatible, buf, &size)) return Fail(Error("look up the current user"));
  return utf16::Narrow(std::wstring_view(buf, size));
}

Result<std::string> Sid() {
  if (ops().sid) return ops().sid();
  return app::platform::UserID();
}

struct Installation {
  std::string daemon, data_dir, config_dir;
};

Result<Installation> Current(const std::string& data_dir, bool need_daemon) {
  Installation in;
  in.data_dir = data_dir;
  if (need_daemon) {
    auto daemon = ops().daemon_path ? ops().daemon_path() : DaemonPath();
    if (!daemon) return Fail(daemon.error());
    in.daemon = *daemon;
  } else {
    auto self = ops().self ? ops().self() : procrun::SelfExecutable();
    if (!self) return Fail(self.error());
    in.daemon = pathutil::Join({pathutil::Dir(*self), app::platform::DaemonFileName()});
  }
  userdirs::Dir config = userdirs::Config(Env());
  if (config.err) return Fail(config.err);
  in.config_dir = config.path;
  return in;
}

std::string Receipt(const std::string& data_dir, std::string_view name) {
  return pathutil::Join({data_dir, name});
}

std::optional<std::string> ReadReceipt(const std::string& path) {
  auto data = fileio::ReadShared(path);
  if (!data) return std::nullopt;
  return *data;
}

Time Now() { return ops().now ? ops().now() : SystemClock().Now(); }

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto end = s.find(';', i);
    if (end == std::string_view::npos) {
      out.push_back(s[i]);
      continue;
    }
    const std::string_view ent = s.substr(i + 1, end - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot" || ent == "#34") out.push_back('"');
    else if (ent == "apos" || ent == "#39") out.push_back('\'');
    else if (ent == "#x9") out.push_back('\t');
    else if (ent == "#xA") out.push_back('\n');
    else if (ent == "#xD") out.push_back('\r');
    else out.append(s.substr(i, end - i + 1));
    i = end;
  }
  return out;
}

// Built by appending: GCC 12 at -O3 misreads `"<" + std::string(name)` as an overlapping copy
// (-Werror=restrict).
std::string Tag(std::string_view name, bool closing) {
  std::string tag(closing ? "</" : "<");
  tag.append(name);
  tag.push_back('>');
  return tag;
}

std::string Element(std::string_view xml, std::string_view name) {
  const std::string open = Tag(name, false);
  const std::string close = Tag(name, true);
  const auto a = xml.find(open);
  if (a == std::string_view::npos) return "";
  const auto b = xml.find(close, a);
  if (b == std::string_view::npos) return "";
  return Unescape(xml.substr(a + open.size(), b - a - open.size()));
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(utf16::Widen(line).c_str(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(utf16::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::chrono::minutes Interval(const Installation& in) {
  auto login = installedLoginTask(in.data_dir, in.daemon, in.config_dir);
  return login && login->installed ? std::chrono::minutes(60) : std::chrono::minutes(5);
}

// The Run value through the registry layer, so that YELD_TEST_REGISTRY_ROOT moves it under the
// test key as it moves the value init plans.
Result<std::optional<std::string>> ReadRunValue(const std::string& name) {
  auto value = regtxn::runkey::Read(name, &Env());
  if (!value) return Fail(value.error());
  if (!value->Exists) return std::optional<std::string>();
  return std::optional<std::string>(value->Text);
}

Error DeleteRunValue(const std::string& name) {
  auto path = regtxn::runkey::KeyPath(&Env());
  if (!path) return path.error();
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, utf16::Widen(*path).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return Error();
  }
  LSTATUS rc = RegDeleteValueW(key, utf16::Widen(name).c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Errorf("remove Run value {}: error {}", name, rc);
  return Error();
}

std::string RunCommand(const Installation& in) {
  return procrun::WindowsCommandLine(in.daemon, {"--tray", "--home", in.data_dir, "--config-dir", in.config_dir});
}

Error CreateLoginTask(const Installation& in) {
  auto present = installedLoginTask(in.data_dir, in.daemon, in.config_dir);
  if (!present) return present.error();
  if (present->installed) return Error();
  auto sid = Sid();
  if (!sid) return sid.error();
  if (Error err = MakeDir(in.data_dir)) return err;
  const std::string name = LoginTaskName(in.data_dir);
  if (Error err = Register(name, loginTaskXML(in.daemon, in.data_dir, in.config_dir, *sid), false)) return err;
  auto text = Query(name);
  if (!text) return text.error();
  const std::string args = Element(*text, "Arguments");
  if (pathutil::Clean(Element(*text, "Command")) != pathutil::Clean(in.daemon) ||
      args.find("--supervise") == std::string::npos) {
    return Errorf("login task {} changed during registration", Quote(name));
  }
  return fileio::WriteDurably(Receipt(in.data_dir, "yeldd.login-task.xml"), *text);
}

Error RemoveLoginTask(const Installation& in) {
  auto present = installedLoginTask(in.data_dir, in.daemon, in.config_dir);
  if (!present) return present.error();
  if (!present->installed) return Error();
  const std::string name = LoginTaskName(in.data_dir);
  if (Error err = Delete(name, "remove login task")) return err;
  if (auto again = Query(name); again || !Is(again.error(), fs::ErrNotFound)) {
    return Join({again ? Error() : again.error(), Error("login task remains after removal")});
  }
  return Error();
}

}  // namespace

Result<LoginTask> installedLoginTask(const std::string& data_dir, const std::string&,
                                     const std::string&) {
  const std::string name = LoginTaskName(data_dir);
  auto text = Query(name);
  if (!text) {
    if (Is(text.error(), fs::ErrNotFound)) return LoginTask{};
    return Fail(text.error());
  }
  auto receipt = ReadReceipt(Receipt(data_dir, "yeldd.login-task.xml"));
  if (receipt && *receipt == *text) return LoginTask{true, name};
  return Fail(Errorf("preserving unverified or edited login task {}", Quote(name)));
}

Error runLoginTask(const std::vector<std::string>& args, std::string* output) {
  procrun::Output out = Schtasks(args);
  if (output != nullptr) *output = Printed(out);
  return out.error;
}

Error InstallSchedule(const std::string& data_dir) {
  auto in = Current(data_dir, true);
  if (!in) return in.error();
  const std::string name(kRunnerName);
  const std::string receipt_path = Receipt(data_dir, "yeldd.runner-task.xml");
  auto account = Account();
  if (!account) return account.error();
  const auto interval = Interval(*in);
  auto existing = Query(name);
  if (existing) {
    auto receipt = ReadReceipt(receipt_path);
    if (!receipt || *receipt != *existing) {
      return Errorf("preserving scheduled task {}: the registered task does not match this installation",
                    Quote(name));
    }
    if (Element(*existing, "Interval") == taskIntervalText(interval)) return Error();
    std::string xml = taskXMLInterval(in->daemon, in->data_dir, in->config_dir, *account,
                                      Location::Local().CivilOf(Now() + std::chrono::seconds(60)), interval);
    const std::string kept = taskStartBoundary(*existing);
    const std::string fresh = taskStartBoundary(xml);
    if (auto at = xml.find("<StartBoundary>" + fresh); at != std::string::npos && !kept.empty()) {
      xml.replace(at, 15 + fresh.size(), "<StartBoundary>" + kept);
    }
    if (Error err = Register(name, xml, true)) return err;
    auto again = Query(name);
    if (!again || taskStartBoundary(*again) != kept ||
        Element(*again, "Interval") != taskIntervalText(interval)) {
      return Errorf("scheduled task {} changed during interval migration; preserved", Quote(name));
    }
    return fileio::WriteDurably(receipt_path, *again);
  }
  if (!Is(existing.error(), fs::ErrNotFound)) return existing.error();
  const std::string xml = taskXMLInterval(in->daemon, in->data_dir, in->config_dir, *account,
                                          Location::Local().CivilOf(Now() + std::chrono::seconds(60)), interval);
  if (Error err = MakeDir(data_dir)) return err;
  if (Error err = Register(name, xml, false)) return err;
  auto again = Query(name);
  if (!again || taskStartBoundary(*again) != taskStartBoundary(xml)) {
    return Errorf("scheduled task {} changed during registration; not adopting it", Quote(name));
  }
  return fileio::WriteDurably(receipt_path, *again);
}

Error RemoveSchedule(const std::string& data_dir) {
  const std::string name(kRunnerName);
  auto existing = Query(name);
  if (!existing) return Is(existing.error(), fs::ErrNotFound) ? Error() : existing.error();
  auto receipt = ReadReceipt(Receipt(data_dir, "yeldd.runner-task.xml"));
  if (!receipt || *receipt != *existing) {
    return Errorf("scheduled task {} is not owned by this installation; preserved", Quote(name));
  }
  if (Error err = Delete(name, "schtasks /Delete")) return err;
  if (auto again = Query(name); again || !Is(again.error(), fs::ErrNotFound)) {
    return Join({again ? Error() : again.error(),
                 Error("scheduled task remains or was replaced during removal; inspect it before retrying")});
  }
  return Error();
}

std::string RunnerName() { return std::string(kRunnerName); }

std::string EnableSummary() {
  return "Enable the user scheduler (hourly with tray supervision, every 5 minutes otherwise) and "
         "the login tray";
}

std::string RunnerCommandLine(const std::string& daemon, const std::string& data_dir,
                              const std::string& config_dir) {
  return procrun::WindowsCommandLine(daemon, {"--once", "--home", data_dir, "--config-dir", config_dir});
}

std::string PreviewScheduleRemoval(const std::string& data_dir) {
  const std::string name(kRunnerName);
  auto existing = Query(name);
  if (!existing) {
    if (Is(existing.error(), fs::ErrNotFound)) return fmt::format("unchanged scheduled task {} (absent)", Quote(name));
    return fmt::format("query failed for scheduled task {}: {}", Quote(name), existing.error().Message());
  }
  // The task may have been edited by hand: its words are shown escaped, never as terminal input.
  const std::string target =
      textutil::Escape(Element(*existing, "Command") + " " + Element(*existing, "Arguments"));
  auto receipt = ReadReceipt(Receipt(data_dir, "yeldd.runner-task.xml"));
  if (receipt && *receipt == *existing) {
    return fmt::format("remove scheduled task {} (independent fallback)\n    {}", Quote(name), target);
  }
  return fmt::format("preserve scheduled task {}: task belongs to another installation (path, home, config)\n    {}",
                     Quote(name), target);
}

bool ScheduleInstalled() {
  procrun::Output out = Schtasks({"/Query", "/TN", std::string(kRunnerName), "/XML"});
  return !out.error && IsTaskXML(out.out);
}

Target ScheduleTarget() {
  procrun::Output out = Schtasks({"/Query", "/TN", std::string(kRunnerName), "/XML"});
  if (out.error || !IsTaskXML(out.out)) return {"", Error("not installed")};
  const std::string xml = Printed(out);
  const std::string line =
      procrun::QuoteWindowsArg(pathutil::Clean(Element(xml, "Command"))) + " " + Element(xml, "Arguments");
  const auto settings = xml.find("<Settings>");
  const bool disabled_settings =
      settings != std::string::npos &&
      xml.find("<Enabled>false</Enabled>", settings) < xml.find("</Settings>", settings);
  const auto triggers_end = xml.find("</Triggers>");
  const bool any_trigger = xml.find("<Triggers>") != std::string::npos &&
                           xml.find("<Triggers />") == std::string::npos;
  const bool all_triggers_off =
      triggers_end != std::string::npos &&
      xml.substr(0, triggers_end).find("<Enabled>true</Enabled>") == std::string::npos &&
      xml.substr(0, triggers_end).find("<Enabled>false</Enabled>") != std::string::npos;
  if (disabled_settings || !any_trigger || all_triggers_off) return {line, Error("scheduled task is disabled")};
  return {line, Error()};
}

bool ScheduleServes(const std::string& data_dir) {
  Target t = ScheduleTarget();
  if (t.err || t.line.empty()) return false;
  const std::string home = runnerHome(SplitCommandLine(t.line));
  return !home.empty() && platform::StartupKeyPath(home) == platform::StartupKeyPath(data_dir);
}

Result<AutostartPlan> PlanAutostart(const std::string& data_dir, bool set) {
  auto in = Current(data_dir, false);
  if (!in) return Fail(in.error());
  AutostartPlan plan;
  plan.name = startupName(data_dir);
  auto value = ReadRunValue(plan.name);
  if (!value) return Fail(value.error());
  const std::string ours = RunCommand(*in);
  if (*value) {
    std::vector<std::string> items = SplitCommandLine(**value);
    const bool owned = items.size() == 6 && pathutil::IsAbs(items[0]) &&
                       platform::StartupKeyPath(pathutil::Base(items[0])) == "YELDD.EXE" &&
                       items[1] == "--tray" && items[2] == "--home" && items[3] == data_dir &&
                       items[4] == "--config-dir" && items[5] == in->config_dir;
    if (!owned) {
      return Fail(Errorf("preserving unowned Run value {}: command differs from this installation", plan.name));
    }
  }
  plan.before = value->value_or("");
  plan.after = set ? ours : "";
  plan.pending = value->has_value() != set || plan.before != plan.after;
  return plan;
}

Error SetAutostart(const std::string& data_dir, bool enable) {
  auto in = Current(data_dir, enable);
  if (!in) return in.error();
  const std::string name = startupName(data_dir);
  auto value = ReadRunValue(name);
  if (!value) return value.error();
  if (*value && **value != RunCommand(*in)) {
    return Errorf("preserving edited or differently bound Run value {}", name);
  }
  if (Error err = enable ? CreateLoginTask(*in) : RemoveLoginTask(*in)) return err;
  return *value ? DeleteRunValue(name) : Error();
}

std::string Autostart(const std::string& data_dir) {
  auto in = Current(data_dir, false);
  if (in) {
    auto login = installedLoginTask(data_dir, in->daemon, in->config_dir);
    if (login && login->installed) {
      return procrun::WindowsCommandLine(in->daemon, {"--supervise", "--home", data_dir, "--config-dir", in->config_dir});
    }
  }
  auto value = ReadRunValue(startupName(data_dir));
  return value && *value ? **value : std::string();
}

bool LightStartIsRunValue() { return true; }

void Wire() {
  app::ops().login_task = installedLoginTask;
  app::ops().run_task = runLoginTask;
}

}  // namespace yeld::app::schedule
