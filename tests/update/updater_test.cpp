/*
 * Tests the updater without a window, along the path a real update takes. check() reads the feed
 * at update_url and yields a manifest, download() streams the package into the updates folder
 * while hashing it, and install() hashes the file again and passes it to the open callback.
 * UpdateRig serves plain http on this machine, and TlsFeed adds an https server for the redirect
 * rules. Failures are judged by their message or log line and by what is left on disk.
 */
#include "update/updater.h"

#include "core/errors.h"
#include "platform/system_info.h"
#include "text/log_capture.h"
#include "update_fixture.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

using dorlix::Json;
using dorlix::UpdateManifest;
using dorlix::Updater;
using dorlix::UpdaterOptions;
using dorlix::test::LogCapture;
using dorlix::test::UpdateRig;
using dorlix::test::valid_manifest;
namespace fs = std::filesystem;

namespace {

// A feed over real TLS on 127.0.0.1, trusted through DORLIX_CA_FILE, answering each path with a
// status, a Location and a body.
class TlsFeed {
 public:
  // An empty location sends no Location header, so the same type describes both a plain answer and
  // a redirect.
  struct Answer {
    int status = 200;
    std::string location;
    std::string body;
  };

  // The order matters: the certificate must exist before the server loads it, the port must be
  // bound before url() can name it, and the constructor returns only when the server is running,
  // so a test can send its first request at once.
  TlsFeed() {
    const fs::path cert = dir_ / "cert.pem";
    const fs::path key = dir_ / "key.pem";
    // The address is given as a subjectAltName as well, since a client that connects to an IP
    // address checks it against that field. The paths are quoted because the command goes through
    // a shell.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    // Throwing here leaves no thread behind: it is started further down, and the destructor does
    // not run for an object whose constructor failed.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    ::setenv("DORLIX_CA_FILE", cert.c_str(), 1);
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // Runs on the server's threads while the test changes the answers, so both the map and the
    // list are used under the mutex. The pattern takes every GET path; one without an answer gets
    // a 404.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a path that ends in 404 shows up in asked() too.
      asked_.push_back(req.path);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/json");
    });
    // The system picks a free port, so test runs side by side do not collide.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and the join must follow: destroying a thread that is
  // still joinable ends the program.
  ~TlsFeed() {
    server_->stop();
    thread_.join();
  }
  // The server's handler and the thread hold a pointer to this object, so a copy would leave them
  // tied to the first one.
  TlsFeed(const TlsFeed&) = delete;
  TlsFeed& operator=(const TlsFeed&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces an earlier answer for the same path, which lets a loop reuse one path with a new
  // status each time.
  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // Hands over the list and empties it, so each call tells only what was asked since the call
  // before.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

 private:
  // Declared first and so destroyed last: the certificate and key files outlive the server that
  // was started from them.
  dorlix::test::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
};

// Turns an exception into its text so that it can be compared in one line. The words "no error"
// differ from each expected message, so an action that wrongly succeeds fails the comparison.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The condition is tested before the deadline, so it is tried at least once even with a timeout of
// zero. The steady clock keeps the wait unaffected by changes of the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Updater, VersionOrder) {
  struct Case {
    const char* remote;
    bool newer;
  };
  const Case cases[] = {
      {"1.6.1", false},   {"1.6.2", true},       {"1.10.0", true},  {"1.6", false},
      {"r2", true},       {"1.6.1-beta", false}, {"abc", false},    {"", false},
      {"1.6.1.9", false}, {"v1.7", true},        {"1.5.99", false}, {"99999999999999999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(Updater::is_newer(c.remote), c.newer);
  }
  // The remote version comes first and the one to compare with second; the swapped pair below
  // would expose a mix-up.
  EXPECT_TRUE(Updater::is_newer("1.10.2", "1.9.9"));
  EXPECT_FALSE(Updater::is_newer("1.9.9", "1.10.2"));
}

TEST(Updater, PackageArchitectureNames) {
  EXPECT_EQ(dorlix::debian_arch("x86_64"), "amd64");
  EXPECT_EQ(dorlix::debian_arch("aarch64"), "arm64");
  EXPECT_EQ(dorlix::debian_arch("i686"), "i386");
  // An architecture without a Debian name of its own in the mapping passes through unchanged.
  EXPECT_EQ(dorlix::debian_arch("mips"), "mips");
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(dorlix::package_platform().rfind("linux-", 0), 0u);
}

// read_manifest gives the same empty result for each refusal, so the log line is what tells the
// reasons apart. A bad link, digest or size is a warning, while a version that is not newer or a
// system without a package is logged as debug.
TEST(Updater, RejectedManifestsLogWhy) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* logged;
  };
  const std::string pkg = "linux-amd64";
  // A version that is not text is read as empty, which is why the number 2 logs nothing after
  // "сервер:" and is not taken as newer than 1.6.1. The version is also trimmed. The top-level
  // url, sha256 and size are checked even though the package for this system has its own, so a
  // fault in either place refuses the whole manifest.
  const Case cases[] = {
      {"array",
       [](Json& m) {
         m = Json::array({1, 2});
       },
       "info перевірка оновлень не вдалась: маніфест не є JSON-об'єктом"},
      {"string", [](Json& m) { m = "1.6.2"; }, "info перевірка оновлень не вдалась: маніфест не є JSON-об'єктом"},
      {"version as number", [](Json& m) { m["version"] = 2; }, "debug оновлень немає (сервер: , у нас: 1.6.1)"},
      {"version missing", [](Json& m) { m.erase("version"); }, "debug оновлень немає (сервер: , у нас: 1.6.1)"},
      {"version abc", [](Json& m) { m["version"] = "abc"; }, "debug оновлень немає (сервер: abc, у нас: 1.6.1)"},
      {"same version", [](Json& m) { m["version"] = " 1.6.1 "; }, "debug оновлень немає (сервер: 1.6.1, у нас: 1.6.1)"},
      {"http url", [](Json& m) { m["url"] = "http://dl.dorlix.app/x.exe"; },
       "warning оновлення відхилено: посилання не https"},
      {"url missing", [](Json& m) { m.erase("url"); }, "warning оновлення відхилено: посилання не https"},
      {"63 digits", [](Json& m) { m["sha256"] = std::string(63, 'a'); },
       "warning оновлення відхилено: немає коректного sha256"},
      {"non-hex", [](Json& m) { m["sha256"] = std::string(63, 'a') + "g"; },
       "warning оновлення відхилено: немає коректного sha256"},
      {"size as text", [](Json& m) { m["size"] = "1234"; }, "warning оновлення відхилено: size не є цілим числом"},
      {"size fractional", [](Json& m) { m["size"] = 12.5; }, "warning оновлення відхилено: size не є цілим числом"},
      {"no package for this system", [](Json& m) { m.erase("linux-amd64"); },
       "debug оновлення 1.6.2 не має пакета для linux-amd64"},
      {"package not an object", [](Json& m) { m["linux-amd64"] = "https://x/a.deb"; },
       "warning оновлення відхилено: linux-amd64: не JSON-об'єкт"},
      {"package over http", [](Json& m) { m["linux-amd64"]["url"] = "http://dl.dorlix.app/a.deb"; },
       "warning оновлення відхилено: linux-amd64: посилання не https"},
      {"package not a .deb", [](Json& m) { m["linux-amd64"]["url"] = "https://dl.dorlix.app/a.rpm"; },
       "warning оновлення відхилено: linux-amd64: посилання не на .deb"},
      {".deb only in the query", [](Json& m) { m["linux-amd64"]["url"] = "https://dl.dorlix.app/get?f=a.deb"; },
       "warning оновлення відхилено: linux-amd64: посилання не на .deb"},
      {"package digest short", [](Json& m) { m["linux-amd64"]["sha256"] = std::string(63, 'f'); },
       "warning оновлення відхилено: linux-amd64: немає коректного sha256"},
      {"package size as text", [](Json& m) { m["linux-amd64"]["size"] = "10"; },
       "warning оновлення відхилено: linux-amd64: size не є цілим числом"},
      {"package size negative", [](Json& m) { m["linux-amd64"]["size"] = -1; },
       "warning оновлення відхилено: linux-amd64: size не є цілим числом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh valid manifest and spoils one thing, so the logged reason can
    // come only from that change.
    Json manifest = valid_manifest();
    c.change(manifest);
    // A new capture for each row keeps a message from the row before from satisfying this one.
    LogCapture log(dorlix::LOG_MAIN);
    EXPECT_FALSE(dorlix::read_manifest(manifest, pkg));
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(Updater, AcceptedManifestKeepsSharedFieldsAndThisSystemsPackage) {
  // The digest comes with a leading space, a trailing newline and capital letters. The expected
  // result is trimmed and in lower case, so that it can be compared with a computed digest as
  // plain text.
  Json manifest = valid_manifest(" " + std::string(32, 'A') + std::string(32, 'f') + "\n", 4096);
  // The file ending is matched without regard to case and before the query, so .DEB?sig=1 is
  // accepted.
  manifest["linux-amd64"]["url"] = "https://dl.dorlix.app/dorlix_1.6.2_amd64.DEB?sig=1";
  manifest["critical"] = true;
  LogCapture log(dorlix::LOG_MAIN);
  auto found = dorlix::read_manifest(manifest, "linux-amd64");
  ASSERT_TRUE(found);
  EXPECT_TRUE(log.contains("info є оновлення: 1.6.1 -> 1.6.2"));
  EXPECT_EQ(found->version, "1.6.2");
  EXPECT_EQ(found->notes, "Швидше розпізнавання.");
  EXPECT_TRUE(found->critical);
  EXPECT_EQ(found->package.sha256, std::string(32, 'a') + std::string(32, 'f'));
  EXPECT_EQ(found->package.size, 4096u);

  // A text value is not an error: the manifest is still accepted and simply counts as not
  // critical.
  manifest["critical"] = "yes";
  EXPECT_FALSE(dorlix::read_manifest(manifest, "linux-amd64")->critical) << "only a real true forbids the skip";
}

TEST(Updater, CheckFetchesTheFeedAndNeverThrows) {
  UpdateRig rig;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  rig.serve_feed(valid_manifest());
  auto found = updater.check();
  ASSERT_TRUE(found);
  // latest() keeps the manifest that check() returned; the end of the test relies on it after
  // three failed checks.
  EXPECT_EQ(updater.latest()->version, "1.6.2");
  const auto requests = rig.server.received();
  // Exactly one request, checked before requests[0] is read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/update.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Dorlix/1.6.1");

  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* logged;
  };
  // The refused row changes update_url itself and nothing sets it back, so it has to stay last. It
  // also shows that the address is read from the config at each check, not once when the updater
  // is made.
  const Case failures[] = {
      {"server error", [&] { rig.server.reply("GET", "/update.json", 500, "{}"); },
       "перевірка оновлень не вдалась: HTTP 500"},
      {"not JSON", [&] { rig.server.reply("GET", "/update.json", 200, "<html>", "text/html"); },
       "перевірка оновлень не вдалась: сервер повернув не JSON"},
      {"refused", [&] { rig.cfg->set("update_url", "http://127.0.0.1:1/update.json"); },
       "перевірка оновлень не вдалась: мережева помилка"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    c.serve();
    LogCapture log(dorlix::LOG_MAIN);
    // A failed check returns an empty result, not an exception, so the caller learns the reason
    // from the log or from check_error().
    EXPECT_FALSE(updater.check());
    EXPECT_TRUE(log.contains(c.logged));
  }
  EXPECT_EQ(updater.latest()->version, "1.6.2") << "a failed check keeps what the last good one found";
}

// The name is the last part of the URL's path, or a fixed name when that part is missing, is a dot
// name or holds a backslash. In the first row the query must be cut off before the last slash is
// looked for, or the name would become b. Percent signs are not decoded: %2e%2e%2fevil.deb stays
// one file name and never turns into ../evil.deb.
TEST(Updater, PackageFileNameStaysInsideTheFolder) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://dl.dorlix.app/linux/dorlix_1.6.2_amd64.deb?sig=a/b#top", "dorlix_1.6.2_amd64.deb"},
      {"https://dorlix.deb", "dorlix-update.deb"},
      {"https://dl.dorlix.app/linux/", "dorlix-update.deb"},
      {"https://dl.dorlix.app/linux/..", "dorlix-update.deb"},
      {"https://dl.dorlix.app/.", "dorlix-update.deb"},
      {"https://dl.dorlix.app/a\\..\\..\\evil.deb", "dorlix-update.deb"},
      {"https://dl.dorlix.app/%2e%2e%2fevil.deb", "%2e%2e%2fevil.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(dorlix::package_file_name(c.url), c.name);
  }
}

TEST(Updater, DownloadVerifiesWhileStreamingAndClearsTheFolder) {
  UpdateRig rig;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  // A folder and an old package are put in place first, so that the clearing has both kinds of
  // entry to remove.
  fs::create_directories(updater.updates_dir() / "old-folder");
  dorlix::test::write_file(updater.updates_dir() / "dorlix_1.6.0_amd64.deb", "old");

  std::vector<double> fractions;
  const fs::path got = updater.download(rig.local_package(), [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(got, updater.updates_dir() / "dorlix_1.6.2_amd64.deb");
  EXPECT_EQ(dorlix::test::read_file(got), rig.deb);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(updater.updates_dir())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{got}) << "older packages and anything else are gone";

  // 600 KiB in 256 KiB chunks: three reports, the last one complete.
  ASSERT_EQ(fractions.size(), 3u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_NEAR(fractions[0], 262144.0 / rig.deb.size(), 1e-9);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(rig.server.received().back().header("User-Agent"), "Dorlix/1.6.1");
}

TEST(Updater, DownloadTotalFallsBackToTheAnnouncedLength) {
  UpdateRig rig;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  std::vector<double> announced;
  // Size 0 in the manifest means unknown, so the total has to come from the response's
  // Content-Length.
  updater.download(rig.local_package("/dorlix_1.6.2_amd64.deb", 0), [&](double f) { announced.push_back(f); });
  ASSERT_FALSE(announced.empty());
  EXPECT_DOUBLE_EQ(announced.back(), 1.0);

  // No size and no length: nothing to measure against, so the bar stays where it is.
  const std::string body = rig.deb;
  rig.server.on("GET", "/chunked.deb", [body](const dorlix::test::Received&, httplib::Response& res) {
    // Chunked transfer sends no Content-Length. The provider is called again with a growing
    // offset: nine pieces of 65536 bytes, then the last 24699, then done(). The body is captured
    // by value because the handler runs later, on the server's side.
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) {
        sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  std::vector<double> unknown;
  const fs::path got = updater.download(rig.local_package("/chunked.deb", 0), [&](double f) { unknown.push_back(f); });
  // No report at all, as a fraction without a total would mean nothing; the digest still vouches
  // for the file.
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(dorlix::test::read_file(got), rig.deb);
}

TEST(Updater, FailedDownloadsLeaveNoFile) {
  UpdateRig rig;
  const std::string body = rig.deb;
  // Announces the whole length, sends half, then closes the connection.
  rig.server.on("GET", "/drop.deb", [body](const dorlix::test::Received&, httplib::Response& res) {
    // 614523 / 2 is 307261 in whole numbers. The first call sends that many bytes from offset 0;
    // the second comes with offset 307261 and returns false, which breaks the connection off.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= body.size() / 2) return false;
                               sink.write(body.data() + offset, body.size() / 2);
                               return true;
                             });
  });
  // Sends a little, then goes silent until the client has given up. curl judges the speed over
  // its last few seconds, so the stall shows some seconds after the stall time-out.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  rig.server.on("GET", "/stall.deb", [body, given_up](const dorlix::test::Received&, httplib::Response& res) {
    // The first call sends 1000 bytes; the next one sleeps in steps of 50 ms, at most 300 times or
    // 15 s. given_up ends the wait early, so the server's thread is not held after the client has
    // left. It is shared because the handler stays registered beyond a single row.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, given_up](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 for (int i = 0; i < 300 && !*given_up; ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return false;
                               }
                               sink.write(body.data(), 1000);
                               return true;
                             });
  });
  // Only the byte at index 1000 changes and the length stays right, so the failure can come only
  // from the digest.
  const std::string tampered = std::string(body).replace(1000, 1, "x");
  rig.server.reply("GET", "/tampered.deb", 200, tampered, "application/octet-stream");
  rig.server.reply("GET", "/long.deb", 200, body + "trailing bytes", "application/octet-stream");

  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options(1.0));
  struct Case {
    const char* name;
    UpdateManifest manifest;
    const char* message;
  };
  const Case cases[] = {
      {"404", rig.local_package("/missing.deb"), "HTTP 404"},
      {"drop mid-way", rig.local_package("/drop.deb"), "мережева помилка"},
      {"stall", rig.local_package("/stall.deb"), "завантаження зупинилось"},
      {"wrong digest", rig.local_package("/tampered.deb"), "контрольна сума не збіглася — файл відхилено"},
      {"more than size", rig.local_package("/long.deb"), "сервер надіслав більше за заявлені 614523 байт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An old package is put back before each row. The empty folder at the end then shows that even
    // a failed download has cleared it, as well as removing its own partial file.
    dorlix::test::write_file(updater.updates_dir() / "dorlix_1.6.0_amd64.deb", "old");
    *given_up = false;
    try {
      updater.download(c.manifest);
      // Reached only if the download wrongly succeeds. ADD_FAILURE records the failure and lets
      // the remaining rows run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Compared as a part of the message, because a network error may carry more detail after it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    *given_up = true;
    EXPECT_TRUE(fs::is_empty(updater.updates_dir()));
  }
}

// Clearing the folder must not delete a file that happens to have its name. The error comes before
// any request and leaves the file as it was.
TEST(Updater, UpdatesAsAFileIsAClearError) {
  UpdateRig rig;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  dorlix::test::write_file(updater.updates_dir(), "not a folder");
  try {
    updater.download(rig.local_package());
    ADD_FAILURE() << "no error";
  } catch (const dorlix::UserError& e) {
    EXPECT_NE(std::string(e.what()).find("файл, а не тека"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dorlix::test::read_file(updater.updates_dir()), "not a folder");
  EXPECT_TRUE(rig.server.received().empty()) << "nothing is fetched";
}

TEST(Updater, InstallOpensThePackageElseItsFolder) {
  struct Case {
    const char* name;
    bool package_opens;
    bool folder_opens;
    bool result;
    std::size_t attempts;
    const char* logged;
  };
  // The installer row would refuse the folder, but one attempt shows that it is never tried once
  // the package opens. install() returns true if either one opened.
  const Case cases[] = {
      {"installer", true, false, true, 1, "info запускаю інсталятор оновлення: "},
      {"folder instead", false, true, true, 2, "warning інсталятор пакетів не відкрився, відкриваю теку "},
      {"nothing", false, false, false, 2, "error інсталятор не запустився"},
  };
  dorlix::Config cfg;
  dorlix::test::TempDir data;
  const fs::path deb = data / "updates" / "dorlix_1.6.2_amd64.deb";
  fs::create_directories(deb.parent_path());
  dorlix::test::write_file(deb, "package bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    UpdaterOptions options = dorlix::test::test_options();
    // Stands in for the desktop's opener: it records what it is given and answers according to
    // whether that is the package or something else. It refers to opened and c, which both outlive
    // the updater of this pass.
    options.open = [&](const std::string& what) {
      opened.push_back(what);
      return what == deb.string() ? c.package_opens : c.folder_opens;
    };
    Updater updater(cfg, data.path(), options);
    LogCapture log(dorlix::LOG_MAIN);
    // The digest is that of the bytes written above, so the hash check passes and the opener is
    // reached.
    EXPECT_EQ(updater.install(deb, dorlix::test::sha256_hex("package bytes")), c.result);
    // Guards the indexing below: opened[0] needs one attempt and opened[1] needs two.
    ASSERT_EQ(opened.size(), c.attempts);
    EXPECT_EQ(opened[0], deb.string());
    if (c.attempts > 1) {
      EXPECT_EQ(opened[1], (data / "updates").string());
    }
    EXPECT_TRUE(log.contains(c.logged));
  }
}

// What reaches the installer is hashed again right before it goes: a file changed or gone since
// the download's check is refused, and nothing is opened.
TEST(Updater, HandOffHashesTheFileItOpens) {
  UpdateRig rig;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meddle;
    const char* error;
  };
  // Same length with one byte changed at index 5000, so comparing sizes alone would miss it.
  const std::string tampered = std::string(rig.deb).replace(5000, 1, "!");
  // A null error marks the row in which the hand-off must succeed.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, nullptr},
      {"replaced after the check", [&](const fs::path& p) { dorlix::test::write_file(p, tampered); },
       dorlix::DIGEST_MISMATCH_ERROR},
      {"gone", [](const fs::path& p) { fs::remove(p); }, dorlix::PACKAGE_UNREADABLE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    UpdaterOptions options = dorlix::test::test_options();
    options.open = [&](const std::string& what) {
      opened.push_back(what);
      return true;
    };
    Updater updater(*rig.cfg, rig.data.path(), options);
    const UpdateManifest manifest = rig.local_package();
    // Downloaded anew in each pass, since the rows change or remove the file and a refused one is
    // deleted by install().
    const fs::path got = updater.download(manifest);
    c.meddle(got);
    if (!c.error) {
      EXPECT_TRUE(updater.install(got, manifest.package.sha256));
      // Exactly one call, with the package itself and not its folder.
      EXPECT_EQ(opened, std::vector<std::string>{got.string()});
      continue;
    }
    EXPECT_EQ(error_of([&] { updater.install(got, manifest.package.sha256); }), c.error);
    // The text after << is evaluated only when the check fails, that is when opened has an
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(fs::exists(got)) << "a file that is not the verified one does not stay to be opened later";
  }
}

// One download in the whole program: a second one, from another updater too, is refused while
// the first runs, and so is a hand-off, which would race the folder's clearing. A cancel stops
// the first at once and leaves no file.
TEST(Updater, OneDownloadAtATimeAndACancelStopsIt) {
  UpdateRig rig;
  rig.serve_held("/held.deb");
  Updater first(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  Updater second(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  // Written by this thread while the download reads it on another, hence atomic.
  std::atomic<bool> cancel{false};
  std::string first_error;
  // error_of is needed here for more than the text: an exception that leaves a thread's function
  // ends the program. first_error is read only after the join, so it needs no lock.
  std::thread worker(
      [&] { first_error = error_of([&] { first.download(rig.local_package("/held.deb"), {}, &cancel); }); });
  ASSERT_TRUE(wait_until([&] { return Updater::downloading() && !rig.server.received().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first kilobyte is on disk

  // A separate updater on the same folder is refused as well, so the busy state is shared by the
  // whole process and not kept in each object.
  EXPECT_EQ(error_of([&] { second.download(rig.local_package()); }), dorlix::DOWNLOAD_BUSY_ERROR);
  const fs::path elsewhere = rig.data / "other.deb";
  dorlix::test::write_file(elsewhere, "x");
  // The file exists and its digest is right, so the running download is the only reason left to
  // refuse it.
  EXPECT_EQ(error_of([&] { second.install(elsewhere, dorlix::test::sha256_hex("x")); }), dorlix::DOWNLOAD_BUSY_ERROR);
  EXPECT_EQ(rig.server.received().size(), 1u) << "the refused download asked the server nothing";

  const auto asked = std::chrono::steady_clock::now();
  // release_held() is not called in this test: the cancel must take effect while the server is
  // sending nothing, not at the arrival of the next bytes.
  cancel = true;
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "the held body would take 15 s";
  EXPECT_EQ(first_error, dorlix::DOWNLOAD_CANCELLED_ERROR);
  EXPECT_FALSE(Updater::downloading());
  EXPECT_TRUE(fs::is_empty(first.updates_dir())) << "the cancelled download left its file";

  // The cancelled download must have given up its claim, or this one would be refused as busy too.
  const fs::path got = second.download(rig.local_package());
  EXPECT_EQ(dorlix::test::read_file(got), rig.deb);
}

// The feed carries the only digest: it is read over https only, through every redirect, and
// a package must be https too. Plain http is for this machine alone.
TEST(Updater, FeedAndPackageStayOnHttps) {
  UpdateRig rig;
  // Its constructor sets DORLIX_CA_FILE, so the certificate can be found before the first https
  // request is made.
  TlsFeed feed;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  const std::string manifest = dorlix::dump_json(valid_manifest());
  feed.answer("/update.json", {200, "", manifest});
  rig.serve_feed(valid_manifest());

  struct Case {
    const char* name;
    std::string url;
    std::function<void()> serve;
    // Compared with check_error(), which has to be empty when the manifest arrives.
    const char* error;  // nullptr: the manifest arrives
  };
  const Case cases[] = {
      {"https", feed.url("/update.json"), [] {}, nullptr},
      {"loopback http", rig.server.url() + "/update.json", [] {}, nullptr},
      {"plain http", "http://dl.dorlix.app/update.json", [] {}, dorlix::INSECURE_MANIFEST_ERROR},
      {"http to a look-alike of this machine", "http://127.0.0.1.dorlix.app/update.json", [] {},
       dorlix::INSECURE_MANIFEST_ERROR},
      {"relative redirect", feed.url("/moved"),
       [&] {
         feed.answer("/moved", {301, "/update.json", ""});
       },
       nullptr},
      {"redirect loop", feed.url("/loop"),
       [&] {
         feed.answer("/loop", {302, "/loop", ""});
       },
       "забагато переадресацій на сервері оновлень"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    rig.cfg->set("update_url", c.url);
    const auto found = updater.check(5);
    if (c.error) {
      EXPECT_FALSE(found);
      EXPECT_EQ(updater.check_error(), c.error);
    } else {
      EXPECT_TRUE(found) << updater.check_error();
      EXPECT_EQ(updater.check_error(), "");
    }
  }

  // Each redirect status leads once to https and once to plain http, so no status can slip past
  // the rule.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    feed.answer("/to-https", {status, feed.url("/update.json"), ""});
    feed.answer("/to-http", {status, "http://dl.dorlix.app/update.json", ""});
    rig.cfg->set("update_url", feed.url("/to-https"));
    // Throws away the paths recorded so far, so that the list below holds only this check's two
    // requests, in order.
    feed.asked();
    EXPECT_TRUE(updater.check(5)) << updater.check_error();
    EXPECT_EQ(feed.asked(), (std::vector<std::string>{"/to-https", "/update.json"}));
    rig.cfg->set("update_url", feed.url("/to-http"));
    EXPECT_FALSE(updater.check(5));
    EXPECT_EQ(updater.check_error(), dorlix::INSECURE_REDIRECT_ERROR);
  }

  // A package over plain http is refused before the folder is touched.
  fs::create_directories(updater.updates_dir());
  // A file already in the folder serves as the witness: a download that got as far as clearing
  // would have removed it.
  dorlix::test::write_file(updater.updates_dir() / "dorlix_1.6.1_amd64.deb", "kept");
  UpdateManifest insecure = rig.local_package();
  insecure.package.url = "http://dl.dorlix.app/dorlix_1.6.2_amd64.deb";
  EXPECT_EQ(error_of([&] { updater.download(insecure); }), dorlix::INSECURE_PACKAGE_ERROR);
  EXPECT_EQ(dorlix::test::read_file(updater.updates_dir() / "dorlix_1.6.1_amd64.deb"), "kept");

  // A package on https that is redirected to plain http is refused too, though its bytes would
  // match the digest: the loopback server serves the real package.
  UpdateManifest redirected = rig.local_package();
  // The address is plain http on this machine, which is accepted when asked for directly but not
  // as the target of a redirect from https.
  const std::string loopback_package = redirected.package.url;
  feed.answer("/package", {302, loopback_package, ""});
  redirected.package.url = feed.url("/package");
  // The first address is https, so the check made before the request lets it through and the
  // redirect itself has to be refused. Some error is required here, but its wording is left open.
  EXPECT_NE(error_of([&] { updater.download(redirected); }), "no error");
  EXPECT_FALSE(fs::exists(updater.updates_dir() / "dorlix_1.6.2_amd64.deb"));
}

}  // namespace
