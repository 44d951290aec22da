// A data directory with a store for the transaction tests, and small records to put in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ledger/internal.h"
#include "support/temp_dir.h"

namespace yeld::ledger::testing_support {

inline Time At(int64_t unix_seconds) { return FromUnix(unix_seconds); }

// The failure's text, or "succeeded" for a result that holds a value.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "succeeded" : r.error().Message();
}

inline Item MakeItem(int64_t id, const std::string& path, int64_t expires = 2000000000) {
  Item item;
  item.ID = id;
  item.Path = path;
  item.CreatedAt = At(1700000000);
  item.ExpiresAt = At(expires);
  item.Source = "cli";
  return item;
}

inline Burial MakeBurial(int64_t id, const std::string& path, bool dir = false) {
  Burial b;
  b.ID = id;
  b.Path = path;
  b.Grave = "/graves/" + std::to_string(id) + "/obj";
  b.IsDir = dir;
  b.Identity = fs::Identity{"/", 42, fmt::format("{:032x}", id)};
  b.Size = 100 * id;
  b.BuriedAt = At(1700000000 + id);
  b.PurgeAt = At(1800000000 + id);
  b.Reason = "bury";
  return b;
}

class LedgerDir : public ::testing::Test {
 protected:
  std::string home() const { return (dir_ / "data").string(); }
  std::filesystem::path file(const std::string& name) const { return dir_ / "data" / name; }
  Store store() const { return Store{.Home = home()}; }
  std::string bytes(const std::string& name) const { return testing::ReadFileBytes(file(name)); }
  void write(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(dir_ / "data");
    testing::WriteFileBytes(file(name), data);
  }
  // The names in the data directory that start with prefix, sorted.
  std::vector<std::string> names(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A committed ledger holding the given items and burials.
  void Seed(const std::vector<Item>& items, const std::vector<Burial>& burials) {
    ASSERT_FALSE(store().UpdateGraveyard([&](State& s) {
      for (const Item& i : items) s.Items.push_back(i);
      for (const Burial& b : burials) s.Burials.push_back(b);
      return Error();
    }));
  }
  State Committed() const {
    auto hot = unmarshalLedger(bytes("store.json"));
    EXPECT_TRUE(hot) << hot.error().Message();
    return hot ? *hot : State{};
  }

  testing::TempDir dir_;
};

}  // namespace yeld::ledger::testing_support
