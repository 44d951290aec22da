#include "update/extract.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/fileio/fileio.h"
#include "update/channel.h"

namespace yeld::update {

namespace {

struct keeper {
  std::vector<std::string> wanted;
  std::vector<std::string> extracted;
  std::string dest;

  bool wants(const std::string& name) const { return std::find(wanted.begin(), wanted.end(), name) != wanted.end(); }

  // Copies the entry, read through `read`, into a new file of that name.
  Error keep(std::string name, const std::function<Result<size_t>(char*, size_t)>& read) {
    if (name.starts_with("./")) name.erase(0, 2);
    if (!wants(name)) return Error();
    if (std::find(extracted.begin(), extracted.end(), name) != extracted.end()) {
      return Errorf("release archive lists {} twice; refusing to install", name);
    }
    auto folder = fileio::OpenFolder(dest);
    if (!folder) return folder.error();
    auto file = folder->Open(name, fileio::OpenMode::kCreateNew);
    if (!file) return file.error();
    std::int64_t copied = 0;
    Error err;
    std::string buf(65536, '\0');
    while (copied <= kEntryLimit) {
      auto n = read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      const size_t take = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), kEntryLimit + 1 - copied));
      if (Error e = file->WriteAll(std::string_view(buf.data(), take))) {
        err = e;
        break;
      }
      copied += static_cast<std::int64_t>(take);
      if (take < *n) break;
    }
    if (Error e = file->Close(); e && !err) err = e;
    if (err) return err;
    if (copied > kEntryLimit) return Errorf("{} is larger than {} bytes", name, kEntryLimit);
    std::error_code ec;
    const std::string path = Join(dest, name);
    std::filesystem::permissions(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                 std::filesystem::perms(0755), ec);
    extracted.push_back(name);
    return Error();
  }
};

std::int64_t octal(const char* p, size_t n) {
  std::int64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

Error eachTar(std::string_view bytes, keeper& k) {
  auto gz = OpenGzip(bytes);
  if (!gz) return Wrap(gz.error(), "read release archive");
  GzipReader& r = **gz;
  auto readFull = [&](char* out, size_t n) -> Error {
    size_t got = 0;
    while (got < n) {
      auto m = r.Read(out + got, n - got);
      if (!m) return m.error();
      if (*m == 0) return Error("unexpected EOF");
      got += *m;
    }
    return Error();
  };
  auto skip = [&](std::int64_t n) -> Error {
    char buf[4096];
    while (n > 0) {
      const size_t take = static_cast<size_t>(std::min<std::int64_t>(n, sizeof buf));
      if (Error e = readFull(buf, take)) return e;
      n -= static_cast<std::int64_t>(take);
    }
    return Error();
  };
  std::string long_name;
  for (;;) {
    char h[512];
    if (Error e = readFull(h, 512)) return Wrap(e, "read release archive");
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) return Error();
    const std::int64_t size = octal(h + 124, 12);
    const char type = h[156];
    std::string name = field(h, 100);
    if (std::string_view(h + 257, 5) == "ustar") {
      const std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (!long_name.empty()) {
      name = long_name;
      long_name.clear();
    }
    const std::int64_t padded = (size + 511) / 512 * 512;
    if (type == 'L') {
      if (size > 65536) return Error("read release archive: long name too long");
      std::string buf(static_cast<size_t>(padded), '\0');
      if (Error e = readFull(buf.data(), buf.size())) return Wrap(e, "read release archive");
      long_name = field(buf.data(), static_cast<size_t>(size));
      continue;
    }
    if (type != '0') {
      if (Error e = skip(padded)) return Wrap(e, "read release archive");
      continue;
    }
    std::int64_t left = size;
    Error read_err;
    Error kept = k.keep(name, [&](char* out, size_t n) -> Result<size_t> {
      if (left == 0) return size_t{0};
      const size_t take = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
      if (Error e = readFull(out, take)) {
        read_err = e;
        return Fail(Wrap(e, "read release archive"));
      }
      left -= static_cast<std::int64_t>(take);
      return take;
    });
    if (kept) return kept;
    if (Error e = skip(left + (padded - size))) return Wrap(e, "read release archive");
  }
}

}  // namespace

Result<std::vector<std::string>> extractReleasePrograms(std::string_view archive, std::string_view archive_name,
                                                        const std::vector<std::string>& required,
                                                        const std::vector<std::string>& optional,
                                                        const std::string& dest) {
  keeper k;
  k.wanted = required;
  k.wanted.insert(k.wanted.end(), optional.begin(), optional.end());
  k.dest = dest;
  Error err;
  if (archive_name.ends_with(".zip")) {
    // The walk's own failures are the archive's; the keeper's (and the entries' reads, which it
    // passes on) come as they are.
    Error kept;
    err = eachZipEntry(archive, [&](const std::string& name, const ZipRead& read) -> Error {
      kept = k.keep(name, [&](char* out, size_t n) -> Result<size_t> {
        auto got = read(out, n);
        if (!got) return Fail(Wrap(got.error(), "read release archive"));
        return got;
      });
      return kept;
    });
    if (err && !kept) err = Wrap(err, "read release archive");
  } else {
    err = eachTar(archive, k);
  }
  if (err) return Fail(err);
  for (const auto& name : required) {
    if (std::find(k.extracted.begin(), k.extracted.end(), name) == k.extracted.end()) {
      return Fail(Errorf("release archive is missing {}; refusing to install", name));
    }
  }
  std::vector<std::string> out;
  for (const auto& name : k.wanted) {
    if (std::find(k.extracted.begin(), k.extracted.end(), name) != k.extracted.end()) out.push_back(name);
  }
  return out;
}

}  // namespace yeld::update
