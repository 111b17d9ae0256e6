/*
 * Runs blocking HTTP requests through libcurl and reports failures as exceptions. make_easy
 * prepares a handle with the settings shared by requests, downloads and the connection probe;
 * http_send and http_download add their own options and callbacks, and curl calls those back on
 * the calling thread while curl_easy_perform runs. Callbacks record why they stopped a transfer in
 * a small state struct, which is examined before curl's own code, since curl reports just a
 * generic abort. http_send returns error statuses as ordinary responses, leaving raise_for_status
 * to the caller, whereas http_download raises them itself.
 */
#include "speech/http_client.h"

#include "core/errors.h"
#include "core/step_trace.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace dorlix {
namespace {

void global_init_once() {
  // Several threads may make their first request at once; call_once lets one of them initialise
  // curl while the others wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A proxy from the environment must never see traffic meant for this machine.
bool is_loopback(const std::string& url) {
  for (const char* prefix :
       {"http://127.0.0.1", "http://localhost", "http://[::1]", "ws://127.0.0.1", "ws://localhost"}) {
    if (lower(url).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

struct BodySink {
  std::string* body = nullptr;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // The body never grows past the limit, so this subtraction cannot wrap. With 10 bytes of room
  // left, a chunk of 10 is accepted and one of 11 stops the transfer before any of it is stored.
  if (size * count > HTTP_BODY_MAX_BYTES - sink->body->size()) {
    sink->too_large = true;
    return 0;  // curl aborts the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

[[noreturn]] void throw_too_large() { throw NetworkError("сервер надіслав завелику відповідь (понад 16 МБ)"); }

// Feeds one file part to curl from the caller's buffers, `data` and then `borrowed`.
struct PartReader {
  // Both are views, not copies: the buffers behind them have to live until the transfer ends.
  std::string_view head;
  std::string_view tail;
  std::size_t pos = 0;

  std::size_t size() const { return head.size() + tail.size(); }
};

size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
  auto* part = static_cast<PartReader*>(arg);
  std::size_t written = 0;
  const std::size_t room = size * count;
  // One call may cross from head to tail. With a head of 10 bytes, a tail of 30 and room for 16,
  // the first pass copies 10 and the second 6; the next call goes on at byte 6 of the tail. Once
  // `pos` reaches the total the function returns 0, which tells curl that the part is finished.
  while (written < room && part->pos < part->size()) {
    const bool in_head = part->pos < part->head.size();
    const std::string_view from =
        in_head ? part->head.substr(part->pos) : part->tail.substr(part->pos - part->head.size());
    const std::size_t n = std::min(room - written, from.size());
    std::memcpy(buffer + written, from.data(), n);
    written += n;
    part->pos += n;
  }
  return written;
}

// curl rewinds a part when it has to send the body again.
int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* part = static_cast<PartReader*>(arg);
  // SEEK_SET uses the offset as it is; the other two origins add their base to it. Landing exactly
  // on the end is allowed, so in a part of 40 bytes a target of 40 succeeds and 41 fails, leaving
  // `pos` unchanged.
  curl_off_t target = offset;
  if (origin == SEEK_CUR) target += static_cast<curl_off_t>(part->pos);
  if (origin == SEEK_END) target += static_cast<curl_off_t>(part->size());
  if (target < 0 || target > static_cast<curl_off_t>(part->size())) return CURL_SEEKFUNC_FAIL;
  part->pos = static_cast<std::size_t>(target);
  return CURL_SEEKFUNC_OK;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response after a redirect or 100
  auto colon = line.find(':');
  // The status line and the blank line that closes the headers normally have no colon and are
  // dropped here. Just the first colon splits, so a value such as a URL keeps its own.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    // Names are stored in lower case because HttpResponse::header compares them exactly. Repeated
    // headers are all kept in order of arrival, and that lookup returns the first.
    headers->emplace_back(lower(line.substr(0, colon)), value);
  }
  return size * count;
}

// curl keeps pointers to both the header list and the error buffer. The caller therefore owns them
// and declares them before the handle, so that they are destroyed after it.
Easy make_easy(const std::string& url, const HttpHeaders& headers, Slist& header_list, char* error_buffer) {
  global_init_once();
  Easy h(curl_easy_init());
  if (!h) throw NetworkError("не вдалося підготувати HTTP-запит");
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals and worker threads do not mix
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The "*" matches every host, which switches off any proxy for this handle.
  if (is_loopback(url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Loopback TLS servers in tests carry certificates of their own CA; libcurl ignores SSL_CERT_FILE.
  if (const char* ca = std::getenv("DORLIX_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": ").append(value).c_str());
  // Without this curl waits up to a second for "100 Continue" before every large upload.
  list = curl_slist_append(list, "Expect:");
  // Ownership passes to the caller's pointer here; the handle merely refers to the list and does
  // not free it.
  header_list.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return h;
}

[[noreturn]] void throw_network(CURLcode code, const char* error_buffer, double timeout_s) {
  // curl fills the buffer only when it has something specific to say; otherwise the general text
  // for the code is used.
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_s);
    // Of the two throws, this one alone passes true, which sets a timeout apart from other network
    // failures.
    throw NetworkError(std::string("сервер не відповів за ") + seconds + " с (" + detail + ")", true);
  }
  throw NetworkError("мережева помилка: " + detail);
}

// Where the request's time went, as curl measured it from the start of the transfer.
void trace_curl_steps(CURL* c, StepTrace::Clock::time_point started) {
  // curl reports microseconds since the start of the transfer, so adding them to `started` gives
  // points on the trace's clock. A stage that was not reached reads as 0 and lands on `started`
  // itself.
  const auto at = [&](CURLINFO info) {
    curl_off_t us = 0;
    curl_easy_getinfo(c, info, &us);
    return started + std::chrono::microseconds(us);
  };
  trace_step("connected", at(CURLINFO_CONNECT_TIME_T));
  trace_step("first_byte", at(CURLINFO_STARTTRANSFER_TIME_T));
  trace_step("answer");
}

// Rounds up and never returns 0, which curl would take as no limit or as its own default. So 1.5 s
// gives 1500, while 0.0002 s and 0 s both give 1.
long timeout_ms(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000))); }

}  // namespace

std::string HttpResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

HttpResponse http_send(const HttpRequest& request) {
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Slist header_list;
  Easy h = make_easy(request.url, request.headers, header_list, error_buffer);
  CURL* c = h.get();
  HttpResponse response;
  BodySink sink{&response.body};
  // Limits the whole transfer, upload included, so a long recording needs a timeout that covers
  // sending it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms(request.timeout_s));
  // Refuses an announced length at once; the sink catches answers of unannounced length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HTTP_BODY_MAX_BYTES));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // Otherwise a 301, 302 or 303 turns the POST into a GET without its body, and the target's
  // answer to that GET would pass for the POST's.
  if (request.follow_redirects && request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  // Replaces the wider list that make_easy has set, so it has to come after that call.
  if (request.redirects_https_only) curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  std::vector<std::unique_ptr<PartReader>> readers;  // outlive `mime`, which reads through them
  // Declared after the handle and the readers, so it is freed first, while both still exist.
  Mime mime;
  if (request.form) {
    mime.reset(curl_mime_init(c));
    for (const auto& [name, value] : request.form->fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& file : request.form->files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, file.name.c_str());
      // A path takes precedence over the in-memory buffers: curl then reads the file in pieces
      // during the transfer, and `data` and `borrowed` are ignored.
      if (!file.file.empty()) {
        if (curl_mime_filedata(part, file.file.c_str()) != CURLE_OK) {
          throw NetworkError("не вдалося прочитати файл для надсилання: " + file.file.string());
        }
        // filedata names the part after the file on disk; the service gets the name we give.
        curl_mime_filename(part, file.filename.c_str());
        curl_mime_type(part, file.content_type.c_str());
        continue;
      }
      curl_mime_filename(part, file.filename.c_str());
      curl_mime_type(part, file.content_type.c_str());
      // curl_mime_data would copy the whole file first.
      readers.push_back(std::make_unique<PartReader>(PartReader{file.data, file.borrowed}));
      // The size is given up front, so curl can announce the length of the body instead of sending
      // it in chunks.
      curl_mime_data_cb(part, static_cast<curl_off_t>(readers.back()->size()), read_part, seek_part, nullptr,
                        readers.back().get());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this buffer, so the request must stay unchanged until the transfer is
    // over. The explicit size on the next line keeps a zero byte from cutting the body short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const auto started = StepTrace::Clock::now();
  trace_step("request", started);
  CURLcode code = curl_easy_perform(c);
  // Runs before the error checks, so failed requests leave their timings in the trace too.
  trace_curl_steps(c, started);
  // Tested before the general failure: when the sink stops a transfer curl reports a write error,
  // which would read as a network fault.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) throw_too_large();
  if (code != CURLE_OK) throw_network(code, error_buffer, request.timeout_s);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

void raise_for_status(const HttpResponse& response) {
  if (response.ok()) return;
  // Carries the body along, so that a caller can look for the server's own explanation in it.
  throw HttpStatusError(static_cast<int>(response.status), response.body, "HTTP " + std::to_string(response.status));
}

HttpResponse http_post_json(const std::string& url, const HttpHeaders& headers, const Json& body, double timeout_s,
                            bool follow_redirects) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  // Without this header curl would label the body as a URL-encoded form.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json(body);
  request.timeout_s = timeout_s;
  request.follow_redirects = follow_redirects;
  return http_send(request);
}

HttpResponse http_post_multipart(const std::string& url, const HttpHeaders& headers, const MultipartForm& form,
                                 double timeout_s) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  // Stored as a pointer, which holds because http_send finishes before this function returns.
  request.form = &form;
  request.timeout_s = timeout_s;
  return http_send(request);
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, double timeout_s, bool follow_redirects) {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.timeout_s = timeout_s;
  request.follow_redirects = follow_redirects;
  return http_send(request);
}

namespace {

struct DownloadState {
  CURL* curl = nullptr;
  std::ofstream* file = nullptr;
  std::string error_body;  // the body of a failed response, kept for the caller
  bool failed_status = false;
  // Set once the first piece of body has arrived and its status has been read; later pieces reuse
  // that verdict.
  bool decided = false;
  bool write_failed = false;
  const DownloadProgress* progress = nullptr;
  const DownloadData* on_data = nullptr;
  bool cancelled = false;
};

size_t write_download(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  if (!st->decided) {
    long status = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
    st->failed_status = status < 200 || status >= 300;
    st->decided = true;
  }
  if (st->failed_status) {
    // The size is checked before appending, so the kept text may pass 65536 by up to one piece.
    // Anything after that is dropped but still reported as taken, which lets the response finish
    // normally and not as a write error.
    if (st->error_body.size() < 65536) st->error_body.append(data, size * count);
    return size * count;
  }
  // The callback sees each piece before it is written and in the order of arrival; a false answer
  // stops the download with that piece left out of the file.
  if (st->on_data && *st->on_data && !(*st->on_data)(data, size * count)) {
    st->cancelled = true;
    return 0;
  }
  st->file->write(data, static_cast<std::streamsize>(size * count));
  if (!*st->file) {
    st->write_failed = true;
    return 0;
  }
  return size * count;
}

int download_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* st = static_cast<DownloadState*>(user);
  // curl also calls this while connecting and when nothing new has come; waiting for `now` above 0
  // spares the callback those calls. `total` is 0 while the length is unknown, so a callback must
  // not divide by it unchecked.
  if (st->progress && *st->progress && !st->failed_status && now > 0) {
    if (!(*st->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total))) {
      st->cancelled = true;
      // Any value other than 0 makes curl abort the transfer.
      return 1;
    }
  }
  return 0;
}

}  // namespace

HttpResponse http_download(const std::string& url, const HttpHeaders& headers, const std::filesystem::path& target,
                           double stall_timeout_s, const DownloadProgress& progress, const DownloadData& on_data) {
  namespace fs = std::filesystem;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Slist header_list;
  Easy h = make_easy(url, headers, header_list, error_buffer);
  CURL* c = h.get();

  // The file appears under its name only when complete; a broken download leaves nothing.
  const fs::path partial = target.string() + ".part";
  std::ofstream file(partial, std::ios::binary | std::ios::trunc);
  if (!file) throw UserError("не вдалося створити файл " + partial.string());
  auto drop_partial = [&] {
    // Closed before the removal because Windows does not delete a file that is still open this
    // way. A failed removal is ignored so that the caller gets the original error.
    file.close();
    std::error_code ignored;
    fs::remove(partial, ignored);
  };

  HttpResponse response;
  DownloadState st;
  st.curl = c;
  st.file = &file;
  st.progress = &progress;
  st.on_data = &on_data;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(stall_timeout_s));
  // Together with the next option this ends a transfer that stays below 1 byte per second for the
  // whole stall time. There is no limit on the total duration, so a slow but moving download may
  // take as long as it needs.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(stall_timeout_s))));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A download that starts on https stays there: a redirect may not drop it to plain http.
  if (url.rfind("https://", 0) == 0) curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // The two flags come before curl's code: a callback that stops the transfer makes curl fail as
  // well, and the user's cancellation would otherwise be shown as a network error.
  if (st.cancelled) {
    drop_partial();
    throw UserError("завантаження скасовано");
  }
  if (st.write_failed) {
    drop_partial();
    throw UserError("не вдалося записати файл " + partial.string());
  }
  if (code != CURLE_OK) {
    drop_partial();
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // Worded apart from throw_network because the limit here is on silence, not on the whole
      // answer.
      throw NetworkError(
          "завантаження зупинилось: " + std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(code)), true);
    }
    throw_network(code, error_buffer, stall_timeout_s);
  }
  // Looks at the status itself and not at `failed_status`, which stays false when an error
  // response has no body and write_download is never called.
  if (!response.ok()) {
    drop_partial();
    response.body = std::move(st.error_body);
    raise_for_status(response);
  }
  file.close();
  std::error_code ec;
  // Replaces a file that already has the target name.
  fs::rename(partial, target, ec);
  if (ec) {
    drop_partial();
    throw UserError("не вдалося зберегти файл " + target.string() + ": " + ec.message());
  }
  return response;
}

Json parse_json_body(const HttpResponse& response) {
  // Copying or printing a tree nested a million deep recurses past the stack; no answer we read
  // is nested like that.
  Json parsed =
      json_nesting_within(response.body) ? Json::parse(response.body, nullptr, false) : Json(Json::value_t::discarded);
  // Covers text that does not parse, an empty body and nesting beyond the limit alike; parsing is
  // told not to throw, so this is where they become a UserError.
  if (parsed.is_discarded()) {
    throw UserError("сервер повернув не JSON (HTTP " + std::to_string(response.status) + ")");
  }
  return parsed;
}

bool http_can_connect(const std::string& url, double timeout_s) {
  try {
    char error_buffer[CURL_ERROR_SIZE] = {};
    Slist header_list;
    Easy h = make_easy(url, {}, header_list, error_buffer);
    CURL* c = h.get();
    // Only the connection (and its TLS handshake): no request, so no key goes anywhere.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(timeout_s));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms(timeout_s));
    // A refused connection, a failed handshake and a timeout are all simply false; the catch below
    // does the same for a handle that could not be prepared.
    return curl_easy_perform(c) == CURLE_OK;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace dorlix
