// The report over libcurl: HTTPS only, the peer and its name verified, no redirect followed, no
// User-Agent, one time limit for the whole exchange.
#include <curl/curl.h>

#include <mutex>

#include "usage/usage.h"

namespace yeld::usage {

namespace {

// Reporting every byte as taken keeps libcurl from failing the transfer; without a callback it
// would write the response to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class curlSender : public Sender {
 public:
  Error Send(const Post& post) const override {
    // The global set-up has to happen once per process, even when several threads send at the same
    // time.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error("usage report: curl_easy_init failed");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // "Name;" sends the header with an empty value.
    headers = curl_slist_append(headers, "User-Agent;");
    // A name without a value removes the header, so libcurl does not wait for a "100 Continue"
    // before sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!post.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, post.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so post.body must stay unchanged until the
    // transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestLimit.count()));
    // Keeps libcurl from using signals for its time limits, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(curl);
    // The transfer uses the list, so it can be freed only afterwards.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Only a failed transfer is an error; an HTTP status such as 404 or 500 still counts as sent.
    if (rc != CURLE_OK) return Errorf("usage report: {}", curl_easy_strerror(rc));
    return Error();
  }
};

}  // namespace

const Sender& PlatformSender() {
  static const curlSender sender;
  return sender;
}

}  // namespace yeld::usage
