// GET over libcurl: redirects are answered, never followed; no cookie engine; the peer and its
// name verified; the exchange ends at the time limit, at the context's deadline or when the
// context is cancelled. libcurl is loaded at the first request, so that the programs, the hook
// above all, do not load it and its thirty libraries at every start.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <type_traits>

#include "update/http.h"

namespace yeld::update::http {

namespace {

// The libcurl functions in use, as pointers filled in by api(). A non-empty error means that the
// library or one of its functions was not found, and then no pointer may be called.
struct curlAPI {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  std::string error;
};

// Loads the library once per process: the static's initialiser runs on the first call, and other
// threads calling meanwhile wait for it. A failure is kept as well, so later requests report the
// same error without another attempt. The library is never unloaded, which keeps the pointers
// valid.
const curlAPI& api() {
  static const curlAPI loaded = [] {
    curlAPI a{};
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      a.error = std::string("load libcurl: ") + (why != nullptr ? why : "not found");
      return a;
    }
    auto sym = [&](const char* name, auto*& fn) {
      // The target type is taken from the field itself, so each symbol is cast to exactly the
      // signature declared in curlAPI.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      // The first missing name is the one reported; later ones leave the message alone.
      if (fn == nullptr && a.error.empty()) a.error = std::string("load libcurl: no ") + name;
    };
    sym("curl_global_init", a.global_init);
    sym("curl_easy_init", a.easy_init);
    sym("curl_easy_setopt", a.easy_setopt);
    sym("curl_easy_perform", a.easy_perform);
    sym("curl_easy_getinfo", a.easy_getinfo);
    sym("curl_easy_cleanup", a.easy_cleanup);
    sym("curl_easy_strerror", a.easy_strerror);
    sym("curl_slist_append", a.slist_append);
    sym("curl_slist_free_all", a.slist_free_all);
    // Runs only when every symbol was found, as global_init itself may be null otherwise. Being
    // inside the static's initialiser, it also comes before any easy handle is made.
    if (a.error.empty()) a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return loaded;
}

// What the libcurl callbacks share during one Get. It lives on Get's stack and borrows the context
// and the two functions, so it must not be used after Get returns.
struct exchange {
  const Context* ctx = nullptr;
  const HeadFunc* on_head = nullptr;
  const DataFunc* on_data = nullptr;
  CURL* curl = nullptr;
  Head head;
  bool head_done = false;
  // Kept here because a libcurl callback can only return a number; Get prefers this error over
  // libcurl's own code.
  Error stopped;  // a callback's error
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Called once the head is complete (before the first body byte, or at the end for no body).
bool finishHead(exchange* x) {
  if (x->head_done) return true;
  // Set before on_head is called, so that on_head runs at most once however many pieces the body
  // has.
  x->head_done = true;
  long status = 0;
  api().easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
  x->head.status = static_cast<int>(status);
  // libcurl also answers -1 for an unknown length, which matches the default in Head.
  curl_off_t length = -1;
  api().easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  x->head.content_length = length;
  char* location = nullptr;
  // libcurl resolves the Location against the request's address even though it does not follow it.
  // The string belongs to the handle, so it is copied before Get cleans the handle up.
  if (api().easy_getinfo(x->curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    x->head.location = location;
  }
  if (*x->on_head) {
    if (Error err = (*x->on_head)(x->head)) {
      x->stopped = err;
      return false;
    }
  }
  return true;
}

// libcurl passes one header line at a time, with its line end, and the status line and the closing
// blank line come this way too. The blank line has no colon and is dropped. Returning anything but
// the full size would end the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x->head.headers.clear();  // a new answer (after an interim one)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<exchange*>(user);
  // The first piece of the body shows that the head is complete, so on_head gets its say before
  // on_data sees a byte. Returning 0 for a non-empty piece makes libcurl stop with a write error.
  if (!finishHead(x)) return 0;
  if (*x->on_data) {
    if (Error err = (*x->on_data)(std::string_view(data, size * count))) {
      x->stopped = err;
      return 0;
    }
  }
  return size * count;
}

// libcurl calls this even while no bytes move, so a cancelled context also ends a stalled
// transfer. A non-zero result aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(user);
  return x->ctx->Done() ? 1 : 0;
}

}  // namespace

Result<Head> Get(const Context& ctx, const Options& options, const Request& request,
                 const HeadFunc& on_head, const DataFunc& on_data) {
  // The new error carries both the context's error and ErrNoAnswer, so callers can test for
  // either.
  if (Error err = ctx.Err()) return Fail(Error(err.Message(), {err, ErrNoAnswer}));
  const curlAPI& c = api();
  if (!c.error.empty()) return Fail(Error(c.error, {ErrNoAnswer}));
  CURL* curl = c.easy_init();
  if (curl == nullptr) return Fail(Error("curl_easy_init failed", {ErrNoAnswer}));
  exchange x;
  x.ctx = &ctx;
  x.on_head = &on_head;
  x.on_data = &on_data;
  x.curl = curl;
  // A name with nothing after the colon tells libcurl not to send that header. The list is not
  // copied by libcurl and has to live until the transfer is over.
  curl_slist* headers = api().slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : request.headers) headers = api().slist_append(headers, (k + ": " + v).c_str());
  api().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The option function is variadic, so numbers must be passed as long; a plain int would be read
  // with the wrong type.
  api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to carry the host's name.
  api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) api().easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  api().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
  // its other threads.
  api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  api().easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  api().easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  // Progress reports are off by default; without this line onProgress would never be called.
  api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  api().easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  api().easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  long limit = options.timeout.count() > 0 ? static_cast<long>(options.timeout.count()) : 0;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    // At least 1, because libcurl takes 0 as no limit. With a timeout of 30000 and a deadline 12
    // seconds away the limit is 12000; with a deadline already past it is 1.
    const long l = static_cast<long>(std::max<long long>(1, left));
    limit = limit == 0 ? l : std::min(limit, l);
  }
  if (limit > 0) api().easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
  const CURLcode rc = api().easy_perform(curl);
  const bool answered = x.head_done || (rc == CURLE_OK);
  // An answer without a body never reaches onData, so on_head is called here. This has to come
  // before easy_cleanup, as finishHead still asks the handle.
  if (rc == CURLE_OK) (void)finishHead(&x);
  api().slist_free_all(headers);
  api().easy_cleanup(curl);
  // Looked at before rc, since a refusing callback shows up there merely as a write error.
  if (x.stopped) return Fail(x.stopped);
  if (rc != CURLE_OK) {
    // When the context ended the transfer, its error says more than libcurl's text about an
    // aborted callback.
    Error cause = ctx.Done() ? ctx.Err() : Error(api().easy_strerror(rc));
    if (!answered) return Fail(Error(cause.Message(), {cause, ErrNoAnswer}));
    return Fail(cause);
  }
  return x.head;
}

}  // namespace yeld::update::http
