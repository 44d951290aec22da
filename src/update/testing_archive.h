// Release archives made by the tests: a tar stream of the given entries, gzip-compressed, or a zip
// archive of them.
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

// Regular entries ('0') are files, '2' a symbolic link (a Unix mode in the directory) and '5' a
// folder (its name ends in "/").
struct ZipForm {
  bool stored = false;  // the data as it is rather than deflated
  bool zip64 = false;   // the end records and every entry's sizes and offset in zip64 form
};
std::string Zip(const std::vector<Entry>& entries, ZipForm form = {});

}  // namespace yeld::update::testing
