#include "shellint/sparse.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "errors/quote.h"
#include "core/fileio/fileio.h"
#include "hashing/sha256.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "shellint/platform.h"
#include "shellint/regtxn/regtxn.h"

namespace yeld::shellint::sparse {

namespace {

// The package manifest; only the two fields are filled in.
constexpr std::string_view kManifestTemplate = R"(<?xml version="1.0" encoding="utf-8"?>
<Package
  xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10"
  xmlns:uap="http://schemas.microsoft.com/appx/manifest/uap/windows10"
  xmlns:rescap="http://schemas.microsoft.com/appx/manifest/foundation/windows10/restrictedcapabilities"
  xmlns:desktop4="http://schemas.microsoft.com/appx/manifest/desktop/windows10/4"
  xmlns:desktop5="http://schemas.microsoft.com/appx/manifest/desktop/windows10/5"
  xmlns:desktop6="http://schemas.microsoft.com/appx/manifest/desktop/windows10/6"
  xmlns:uap10="http://schemas.microsoft.com/appx/manifest/uap/windows10/10"
  xmlns:com="http://schemas.microsoft.com/appx/manifest/com/windows10"
  IgnorableNamespaces="uap rescap desktop4 desktop5 desktop6 uap10 com">
  <Identity Name="Cairnbox.ShellExtension" Publisher="CN=Cairnbox" Version="{{.Version}}" ProcessorArchitecture="{{.Arch}}" />
  <Properties>
    <DisplayName>Cairnbox</DisplayName>
    <PublisherDisplayName>Cairnbox</PublisherDisplayName>
    <Logo>StoreLogo.png</Logo>
    <desktop6:RegistryWriteVirtualization>disabled</desktop6:RegistryWriteVirtualization>
    <desktop6:FileSystemWriteVirtualization>disabled</desktop6:FileSystemWriteVirtualization>
    <uap10:AllowExternalContent>true</uap10:AllowExternalContent>
  </Properties>
  <Dependencies>
    <TargetDeviceFamily Name="Windows.Desktop" MinVersion="10.0.22000.0" MaxVersionTested="10.0.26200.0" />
  </Dependencies>
  <Resources>
    <Resource Language="en-us" />
  </Resources>
  <Capabilities>
    <rescap:Capability Name="runFullTrust" />
    <rescap:Capability Name="unvirtualizedResources" />
  </Capabilities>
  <Applications>
    <Application Id="Cairnbox.ShellExtension" Executable="yeldd.exe" uap10:TrustLevel="mediumIL" EntryPoint="Windows.FullTrustApplication">
      <uap:VisualElements AppListEntry="none" DisplayName="Cairnbox" Description="Cairnbox Windows 11 Explorer Context Menu" BackgroundColor="transparent" Square150x150Logo="Square150x150Logo.png" Square44x44Logo="Square44x44Logo.png" />
      <Extensions>
        <com:Extension Category="windows.comServer">
          <com:ComServer>
            <com:SurrogateServer DisplayName="Cairnbox Context Menu">
              <com:Class Id="6E8C4D21-7B3A-4F91-9A52-C3A5D2900001" Path="cairnbox-shell.dll" ThreadingModel="STA" />
              <com:Class Id="6E8C4D21-7B3A-4F91-9A52-C3A5D2900002" Path="cairnbox-shell.dll" ThreadingModel="STA" />
            </com:SurrogateServer>
          </com:ComServer>
        </com:Extension>
        <desktop4:Extension Category="windows.fileExplorerContextMenus">
          <desktop4:FileExplorerContextMenus>
            <desktop5:ItemType Type="*">
              <desktop5:Verb Id="CairnboxSelection" Clsid="6E8C4D21-7B3A-4F91-9A52-C3A5D2900001" />
            </desktop5:ItemType>
            <desktop5:ItemType Type="Directory">
              <desktop5:Verb Id="CairnboxSelection" Clsid="6E8C4D21-7B3A-4F91-9A52-C3A5D2900001" />
            </desktop5:ItemType>
            <desktop5:ItemType Type="Directory\Background">
              <desktop5:Verb Id="CairnboxBackground" Clsid="6E8C4D21-7B3A-4F91-9A52-C3A5D2900002" />
            </desktop5:ItemType>
          </desktop4:FileExplorerContextMenus>
        </desktop4:Extension>
      </Extensions>
    </Application>
  </Applications>
</Package>
)";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// ---- The logos: a cairn of three stones on a clear ground, drawn at any size and written as
// an 8-bit RGBA PNG with stored (uncompressed) deflate blocks.

std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void putBE(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
  putBE(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png.append(body);
  putBE(png, crc32(body));
}

std::string drawLogo(int size) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (static_cast<std::size_t>(size) * 4 + 1));
  // Three stones, widest at the bottom: centre, half width and half height as fractions.
  const struct {
    double cx, cy, rx, ry;
  } stones[] = {{0.5, 0.78, 0.40, 0.14}, {0.5, 0.52, 0.30, 0.12}, {0.5, 0.29, 0.19, 0.10}};
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < size; ++x) {
      const double fx = (x + 0.5) / size, fy = (y + 0.5) / size;
      bool in = false;
      for (const auto& s : stones) {
        const double dx = (fx - s.cx) / s.rx, dy = (fy - s.cy) / s.ry;
        if (dx * dx + dy * dy <= 1.0) in = true;
      }
      const char px[4] = {static_cast<char>(0x5a), static_cast<char>(0x63), static_cast<char>(0x6e),
                          static_cast<char>(in ? 0xff : 0x00)};
      raw.append(px, 4);
    }
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, at, n);
    if (last) break;
  }
  putBE(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  putBE(header, static_cast<std::uint32_t>(size));
  putBE(header, static_cast<std::uint32_t>(size));
  header.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

Error removeIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(platform::nativePath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove {}: {}", path, ec.message());
  return Error();
}

const std::string_view kReceiptKeys[] = {"packageName", "packageFullName", "packageFamilyName", "externalLocation",
                                         "version",     "arch",            "manifestSha256"};

std::string* receiptField(SparseReceipt& r, std::size_t i) {
  std::string* fields[] = {&r.PackageName, &r.PackageFullName, &r.PackageFamilyName, &r.ExternalLocation,
                           &r.Version,     &r.Arch,            &r.ManifestSHA256};
  return fields[i];
}

Result<std::string> shellKeyPath(const procrun::Env* env) {
  return regtxn::UserPath("Software\\Cairnbox\\Shell", "CairnboxShell", env);
}

}  // namespace

bool isWindows11Version(unsigned major, unsigned build) {
  build &= 0xffffu;
  return major > 10 || (major == 10 && build >= 22000);
}

std::pair<std::string, bool> ShellExtPath(const std::string& executable) {
  if (executable.empty()) return {"", false};
  const std::string path = pathutil::Join({pathutil::Dir(executable), kShellExtName});
  auto kind = platform::examine(path, true);
  return {path, kind.has_value() && *kind == platform::Kind::regular};
}

std::string SparseDir(const std::string& dataDir) { return pathutil::Join({dataDir, kSparseDirName}); }

std::string SparsePackageVersion(std::string_view version) {
  std::string_view v = trim(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  unsigned parts[3] = {};
  int n = 0;
  for (;;) {
    const std::size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    if (n == 3 || part.empty()) return "0.0.0.1";
    for (char c : part) {
      if (c < '0' || c > '9') return "0.0.0.1";
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 65535) return "0.0.0.1";
    parts[n++] = value;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (n != 3 || (parts[0] == 0 && parts[1] == 0 && parts[2] == 0)) return "0.0.0.1";
  return fmt::format("{}.{}.{}.0", parts[0], parts[1], parts[2]);
}

std::string manifestArch(std::string_view buildArch) {
  if (buildArch == "386") return "x86";
  if (buildArch == "arm64") return "arm64";
  return "x64";
}

std::string currentArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "amd64";
#endif
}

std::string renderSparseManifest(std::string_view version, std::string_view buildArch) {
  std::string out(kManifestTemplate);
  replaceAll(out, "{{.Version}}", SparsePackageVersion(version));
  replaceAll(out, "{{.Arch}}", manifestArch(buildArch));
  return out;
}

const std::vector<std::string>& logoNames() {
  static const std::vector<std::string> names = {"StoreLogo.png", "Square44x44Logo.png", "Square150x150Logo.png"};
  return names;
}

std::string logoPNG(std::string_view name) {
  if (name == "StoreLogo.png") return drawLogo(50);
  if (name == "Square44x44Logo.png") return drawLogo(44);
  return drawLogo(150);
}

Result<std::pair<std::string, std::string>> stageSparseAssets(const std::string& dir, std::string_view version,
                                                              std::string_view buildArch) {
  const std::string manifest = renderSparseManifest(version, buildArch);
  std::error_code ec;
  std::filesystem::create_directories(platform::nativePath(dir), ec);
  if (ec) return Fail(Errorf("create {}: {}", dir, ec.message()));
  const std::string path = pathutil::Join({dir, "AppxManifest.xml"});
  if (Error err = fileio::WriteDurably(path, manifest)) return Fail(err);
  for (const std::string& name : logoNames()) {
    if (Error err = fileio::WriteDurably(pathutil::Join({dir, name}), logoPNG(name))) return Fail(err);
  }
  return std::make_pair(path, hashing::Sha256Hex(manifest));
}

ReadReceipt readSparseReceipt(const std::string& dir) {
  ReadReceipt out;
  auto bytes = fileio::ReadSharedIfPresent(pathutil::Join({dir, "receipt.json"}), 1 << 20);
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  if (!*bytes) return out;
  out.found = true;
  auto doc = jsonio::Parse(**bytes);
  if (!doc) {
    out.err = doc.error();
    return out;
  }
  if (doc->type() != jsonio::Type::kObject) {
    out.err = Error("receipt.json: not a JSON object");
    return out;
  }
  SparseReceipt r;
  for (const jsonio::Member& m : doc->members()) {
    for (std::size_t i = 0; i < std::size(kReceiptKeys); ++i) {
      if (m.key != kReceiptKeys[i]) continue;
      if (m.value.type() == jsonio::Type::kNull) continue;
      if (m.value.type() != jsonio::Type::kString) {
        out.err = Errorf("receipt.json: {} is not a string", m.key);
        return out;
      }
      *receiptField(r, i) = m.value.AsString();
    }
  }
  out.receipt = std::move(r);
  return out;
}

Error writeSparseReceipt(const std::string& dir, const SparseReceipt& receipt) {
  SparseReceipt r = receipt;
  std::string text = "{\n";
  for (std::size_t i = 0; i < std::size(kReceiptKeys); ++i) {
    jsonio::Writer w;
    w.String(*receiptField(r, i));
    if (w.error()) return w.error();
    text.append("  \"").append(kReceiptKeys[i]).append("\": ").append(w.str());
    text.append(i + 1 < std::size(kReceiptKeys) ? ",\n" : "\n");
  }
  text.append("}\n");
  return fileio::WriteDurably(pathutil::Join({dir, "receipt.json"}), text);
}

Error cleanupSparseDir(const std::string& dir) {
  if (pathutil::Base(pathutil::Clean(dir)) != kSparseDirName) {
    return Errorf("refusing to clean unexpected sparse dir {}", Quote(dir));
  }
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(platform::nativePath(dir), ec);
  if (st.type() == std::filesystem::file_type::not_found) return Error();
  if (ec) return Errorf("inspect {}: {}", dir, ec.message());
  if (st.type() != std::filesystem::file_type::directory || platform::isReparsePoint(dir)) {
    return Errorf("refusing to clean non-directory sparse path {}", Quote(dir));
  }
  std::vector<std::string> names = {"AppxManifest.xml", "receipt.json"};
  names.insert(names.end(), logoNames().begin(), logoNames().end());
  for (const std::string& name : names) {
    if (Error err = removeIfPresent(pathutil::Join({dir, name}))) return err;
  }
  const std::string metadata = pathutil::Join({dir, "microsoft.system.package.metadata"});
  const auto mst = std::filesystem::symlink_status(platform::nativePath(metadata), ec);
  if (!ec && mst.type() == std::filesystem::file_type::directory && !platform::isReparsePoint(metadata)) {
    std::filesystem::remove(platform::nativePath(metadata), ec);  // only while empty; failures ignored
  }
  ec.clear();
  std::filesystem::remove(platform::nativePath(dir), ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return Error();
  // A folder that still holds something the system did not stage stays where it is.
  std::error_code lec;
  std::filesystem::directory_iterator it(platform::nativePath(dir), lec);
  if (lec) return Errorf("remove {}: {}", dir, ec.message());
  if (it == std::filesystem::directory_iterator()) return Errorf("remove {}: {}", dir, ec.message());
  return Error();
}

bool validShellLanguage(std::string_view language) {
  for (std::string_view ok : {"auto", "en", "ja", "zh-CN", "zh-TW"}) {
    if (language == ok) return true;
  }
  return false;
}

Error WriteShellLanguage(std::string_view language, const procrun::Env* env) {
  if (!validShellLanguage(language)) return Errorf("invalid shell language {}", Quote(language));
  auto path = shellKeyPath(env);
  if (!path) return path.error();
  auto tx = regtxn::Direct();
  bool created = false;
  auto key = tx->Create(*path, regtxn::kKeySetValue, &created);
  if (!key) return key.error();
  return tx->SetString(*key, "Language", std::string(language));
}

Result<std::string> ReadShellLanguage(const procrun::Env* env) {
  auto path = shellKeyPath(env);
  if (!path) return Fail(path.error());
  auto tx = regtxn::Direct();
  auto key = tx->Open(*path, regtxn::kKeyQueryValue);
  if (!key) {
    // Without a registry (Linux) nothing is ever stored.
    if (Is(key.error(), regtxn::ErrKeyNotFound) || Is(key.error(), regtxn::ErrNoRegistry)) return std::string();
    return Fail(key.error());
  }
  auto value = tx->Query(*key, "Language");
  if (!value) return Fail(value.error());
  if (!value->exists) return std::string();
  if (value->type != regtxn::kRegSz) return Fail(Errorf("HKCU\\{}\\Language is not a string value", *path));
  return value->text;
}

Error DeleteShellLanguage(const procrun::Env* env) {
  auto path = shellKeyPath(env);
  if (!path) return path.error();
  auto tx = regtxn::Direct();
  auto key = tx->Open(*path, regtxn::kDelete);
  if (!key) {
    if (Is(key.error(), regtxn::ErrKeyNotFound)) return Error();
    return key.error();
  }
  if (Error err = tx->Delete(*key)) return err;
  if (path->ends_with("\\Shell")) {
    // The product's key goes too while nothing else is kept under it.
    auto parent = tx->Open(path->substr(0, path->rfind('\\')), regtxn::kDelete | regtxn::kKeyEnumerateSubKeys);
    if (parent) {
      auto subs = tx->SubkeyNames(*parent);
      if (subs && subs->empty()) (void)tx->Delete(*parent);
    }
  }
  return Error();
}

Error SyncShellLanguage(std::string_view language, const procrun::Env* env) {
  auto stored = ReadShellLanguage(env);
  if (!stored) return stored.error();
  if (stored->empty()) return Error();
  return WriteShellLanguage(language, env);
}

}  // namespace yeld::shellint::sparse
