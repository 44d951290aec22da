#include <zlib.h>

#include "update/extract.h"

namespace yeld::update {

namespace {

class zlibReader : public GzipReader {
 public:
  explicit zlibReader(std::string_view bytes) {
    s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_.avail_in = static_cast<uInt>(bytes.size());
  }
  ~zlibReader() override {
    if (open_) inflateEnd(&s_);
  }
  Error Init() {
    if (inflateInit2(&s_, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start inflating");
    open_ = true;
    // A bad header shows at the first bytes.
    char probe;
    s_.next_out = reinterpret_cast<Bytef*>(&probe);
    s_.avail_out = 0;
    const int rc = inflate(&s_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Error("gzip: invalid header");
    return Error();
  }
  Result<size_t> Read(char* out, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    s_.next_out = reinterpret_cast<Bytef*>(out);
    s_.avail_out = static_cast<uInt>(n);
    const int rc = inflate(&s_, Z_NO_FLUSH);
    const size_t got = n - s_.avail_out;
    if (rc == Z_STREAM_END) {
      done_ = true;
      return got;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && got > 0)) return got;
    if (rc == Z_BUF_ERROR) return Fail(Error("unexpected EOF"));
    return Fail(Errorf("gzip: {}", s_.msg != nullptr ? s_.msg : "invalid data"));
  }

 private:
  z_stream s_{};
  bool open_ = false, done_ = false;
};

}  // namespace

Result<std::unique_ptr<GzipReader>> OpenGzip(std::string_view bytes) {
  auto r = std::make_unique<zlibReader>(bytes);
  if (Error err = r->Init()) return Fail(err);
  return std::unique_ptr<GzipReader>(std::move(r));
}

}  // namespace yeld::update
