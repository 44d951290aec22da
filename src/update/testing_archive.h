// Release archives made by the tests: a tar stream of the given entries, gzip-compressed.
#pragma once

#include <string>
#include <vector>

namespace yeld::update::testing {

struct Entry {
  std::string name;
  std::string data;
  char type = '0';
  std::size_t zeros = 0;  // appended zero bytes (large entries without large strings)
};
std::string TarGz(const std::vector<Entry>& entries);

}  // namespace yeld::update::testing
