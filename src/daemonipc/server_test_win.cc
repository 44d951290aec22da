#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemonipc/client.h"
#include "daemonipc/conn.h"
#include "daemonipc/server.h"
#include "errors/utf16.h"
#include "support/temp_dir.h"

namespace yeld::daemonipc {
namespace {

using namespace std::chrono_literals;

std::vector<ledger::Observation> one() {
  ledger::Observation o;
  o.Path = "C:\\p\\a";
  o.Session = "s1";
  o.Token = "t1";
  o.ObservedAt = Time(std::chrono::seconds(1767225600));
  return {o};
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Every program spells the data directory its own way (the user's setting, a path from the
// daemon's command line, a folder found through a link): all of them reach the one daemon.
TEST(PipeWin, EverySpellingOfTheDataDirectoryReachesTheOneDaemon) {
  testing::TempDir tmp;
  const std::string home = tmp.str() + "\\Data";
  ASSERT_TRUE(CreateDirectoryW(utf16::Widen(home).c_str(), nullptr));
  auto stop = Serve(home, [](const std::vector<ledger::Observation>&) { return Error(); },
                    [] { return true; }, {});
  ASSERT_TRUE(stop) << stop.error().Message();
  for (const std::string& spelling :
       {home, upper(home), slashes(home), home + "\\", tmp.str() + "\\Data\\..\\Data"}) {
    auto served = Submit(Context(), spelling, one());
    EXPECT_TRUE(served) << spelling << ": " << served.error().Message();
  }
  auto other = Submit(Context(), tmp.str(), one());
  EXPECT_FALSE(other) << "another folder reached the daemon";
  EXPECT_FALSE((*stop)());
}

// Pipe names are machine-wide: a pipe another account made under the name first is refused
// before a byte goes to it, and the name holds the user's SID so that users do not collide.
TEST(PipeWin, APipeOwnedBySomeoneElseIsRefused) {
  testing::TempDir home;
  auto name = Endpoint(home.str());
  ASSERT_TRUE(name) << name.error().Message();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
  EXPECT_NE(name->find(utf16::Narrow(sid)), std::string::npos) << *name;
  LocalFree(sid);

  // Owned by Everyone and open to all, as a squatter would leave it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring path = L"\\\\.\\pipe\\" + utf16::Widen(*name);
  HANDLE squat = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  const DWORD code = GetLastError();
  LocalFree(sd);
  if (squat == INVALID_HANDLE_VALUE && code == ERROR_INVALID_OWNER) {
    GTEST_SKIP() << "this system does not let a test give a pipe another owner";
  }
  ASSERT_NE(squat, INVALID_HANDLE_VALUE) << code;
  auto [ctx, cancel] = Context::WithTimeout(Context(), 2s);
  auto conn = dial(ctx, home.str());
  cancel();
  CloseHandle(squat);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "resident pipe owner differs from current user");
}

}  // namespace
}  // namespace yeld::daemonipc
