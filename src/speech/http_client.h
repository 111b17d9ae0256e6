#pragma once

#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorlix {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // names lower-cased

  bool ok() const { return status >= 200 && status < 300; }
  // Empty when the response has no such header.
  std::string header(const std::string& lower_name) const;
};

struct MultipartFile {
  std::string name;          // form field, e.g. "file"
  std::string filename;      // e.g. "audio.wav"
  std::string content_type;  // e.g. "audio/wav"
  std::string data;
  // Sent right after `data` and never copied, so that a recording goes up from where it lies.
  // Must stay alive until the request returns.
  std::string_view borrowed = {};
  // When set, the part is this file, read from disk while it is sent (`data` and `borrowed` are
  // ignored), so a whole recording never has to sit in memory.
  std::filesystem::path file = {};
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> fields;  // sent in this order
  std::vector<MultipartFile> files;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // a raw body (JSON); ignored when `form` is set
  const MultipartForm* form = nullptr;
  double timeout_s = 30;  // whole request, connect to last byte
  // A POST stays a POST with its body and headers at every hop, whatever the redirect's status.
  bool follow_redirects = false;
  // A body that must not travel in clear stays on https:// through redirects.
  bool redirects_https_only = false;
};

// The most of an answer's body held in memory; a longer one is cut off as a network failure,
// so that a misbehaving server cannot grow the program until the time-out.
inline constexpr std::size_t HTTP_BODY_MAX_BYTES = std::size_t{16} * 1024 * 1024;  // named in the error text

// Sends one request and returns whatever status came back. Throws NetworkError when no answer
// arrives (refused, DNS, TLS, time-out) or its body passes HTTP_BODY_MAX_BYTES. Safe to call
// from many threads at once.
HttpResponse http_send(const HttpRequest& request);

// Throws HttpStatusError carrying status and body unless the status is 2xx.
void raise_for_status(const HttpResponse& response);

HttpResponse http_post_json(const std::string& url, const HttpHeaders& headers, const Json& body, double timeout_s,
                            bool follow_redirects = false);
HttpResponse http_post_multipart(const std::string& url, const HttpHeaders& headers, const MultipartForm& form,
                                 double timeout_s);
HttpResponse http_get(const std::string& url, const HttpHeaders& headers, double timeout_s,
                      bool follow_redirects = false);

// Called as bytes arrive: received so far and the announced total (0 when unknown). Returning
// false cancels the download.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;
// Sees each block of the body before it is written, so a caller can hash or count while it
// streams. Returning false cancels the download.
using DownloadData = std::function<bool(const char* data, std::size_t size)>;

// Streams a GET into `target`, following redirects (from https only to https); the file may be of
// any size.
// `stall_timeout_s` bounds the connect and every pause between bytes, not the whole transfer, so
// a large file on a slow line still arrives.
// Returns the final response (its body left empty). A status outside 2xx throws HttpStatusError
// and leaves no file behind, as does a network failure (NetworkError) or a cancel (UserError).
HttpResponse http_download(const std::string& url, const HttpHeaders& headers, const std::filesystem::path& target,
                           double stall_timeout_s, const DownloadProgress& progress = {},
                           const DownloadData& on_data = {});

// Parses a response body as JSON; throws UserError naming the status when it is not JSON.
Json parse_json_body(const HttpResponse& response);

// Whether a connection to the host of `url` (with its TLS handshake for https) can be made within
// `timeout_s`; sends no request. Never throws.
bool http_can_connect(const std::string& url, double timeout_s);

}  // namespace dorlix
