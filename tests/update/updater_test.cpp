#include "update/updater.h"

#include "core/errors.h"
#include "platform/system_info.h"
#include "text/log_capture.h"
#include "update_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

TEST(Updater, VersionOrder) {
  struct Case {
    const char* remote;
    bool newer;
  };
  const Case cases[] = {
      {"1.6.1", false}, {"1.6.2", true},        {"1.10.0", true}, {"1.6", false},  {"r2", true},
      {"1.6.1-beta", false}, {"abc", false},    {"", false},      {"1.6.1.9", false}, {"v1.7", true},
      {"1.5.99", false}, {"99999999999999999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(Updater::is_newer(c.remote), c.newer);
  }
  EXPECT_TRUE(Updater::is_newer("1.10.2", "1.9.9"));
  EXPECT_FALSE(Updater::is_newer("1.9.9", "1.10.2"));
}

TEST(Updater, PackageArchitectureNames) {
  EXPECT_EQ(dorlix::debian_arch("x86_64"), "amd64");
  EXPECT_EQ(dorlix::debian_arch("aarch64"), "arm64");
  EXPECT_EQ(dorlix::debian_arch("i686"), "i386");
  EXPECT_EQ(dorlix::debian_arch("mips"), "mips");
  EXPECT_EQ(dorlix::package_platform().rfind("linux-", 0), 0u);
}

TEST(Updater, RejectedManifestsLogWhy) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* logged;
  };
  const std::string pkg = "linux-amd64";
  const Case cases[] = {
      {"array", [](Json& m) { m = Json::array({1, 2}); }, "info перевірка оновлень не вдалась: маніфест не є JSON-об'єктом"},
      {"string", [](Json& m) { m = "1.6.2"; }, "info перевірка оновлень не вдалась: маніфест не є JSON-об'єктом"},
      {"version as number", [](Json& m) { m["version"] = 2; }, "debug оновлень немає (сервер: , у нас: 1.6.1)"},
      {"version missing", [](Json& m) { m.erase("version"); }, "debug оновлень немає (сервер: , у нас: 1.6.1)"},
      {"version abc", [](Json& m) { m["version"] = "abc"; }, "debug оновлень немає (сервер: abc, у нас: 1.6.1)"},
      {"same version", [](Json& m) { m["version"] = " 1.6.1 "; }, "debug оновлень немає (сервер: 1.6.1, у нас: 1.6.1)"},
      {"http url", [](Json& m) { m["url"] = "http://dl.dorlix.app/x.exe"; }, "warning оновлення відхилено: посилання не https"},
      {"url missing", [](Json& m) { m.erase("url"); }, "warning оновлення відхилено: посилання не https"},
      {"63 digits", [](Json& m) { m["sha256"] = std::string(63, 'a'); }, "warning оновлення відхилено: немає коректного sha256"},
      {"non-hex", [](Json& m) { m["sha256"] = std::string(63, 'a') + "g"; }, "warning оновлення відхилено: немає коректного sha256"},
      {"size as text", [](Json& m) { m["size"] = "1234"; }, "warning оновлення відхилено: size не є цілим числом"},
      {"size fractional", [](Json& m) { m["size"] = 12.5; }, "warning оновлення відхилено: size не є цілим числом"},
      {"no package for this system", [](Json& m) { m.erase("linux-amd64"); }, "debug оновлення 1.6.2 не має пакета для linux-amd64"},
      {"package not an object", [](Json& m) { m["linux-amd64"] = "https://x/a.deb"; }, "warning оновлення відхилено: linux-amd64: не JSON-об'єкт"},
      {"package over http", [](Json& m) { m["linux-amd64"]["url"] = "http://dl.dorlix.app/a.deb"; }, "warning оновлення відхилено: linux-amd64: посилання не https"},
      {"package not a .deb", [](Json& m) { m["linux-amd64"]["url"] = "https://dl.dorlix.app/a.rpm"; }, "warning оновлення відхилено: linux-amd64: посилання не на .deb"},
      {".deb only in the query", [](Json& m) { m["linux-amd64"]["url"] = "https://dl.dorlix.app/get?f=a.deb"; }, "warning оновлення відхилено: linux-amd64: посилання не на .deb"},
      {"package digest short", [](Json& m) { m["linux-amd64"]["sha256"] = std::string(63, 'f'); }, "warning оновлення відхилено: linux-amd64: немає коректного sha256"},
      {"package size as text", [](Json& m) { m["linux-amd64"]["size"] = "10"; }, "warning оновлення відхилено: linux-amd64: size не є цілим числом"},
      {"package size negative", [](Json& m) { m["linux-amd64"]["size"] = -1; }, "warning оновлення відхилено: linux-amd64: size не є цілим числом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest = valid_manifest();
    c.change(manifest);
    LogCapture log(dorlix::LOG_MAIN);
    EXPECT_FALSE(dorlix::read_manifest(manifest, pkg));
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(Updater, AcceptedManifestKeepsSharedFieldsAndThisSystemsPackage) {
  Json manifest = valid_manifest(" " + std::string(32, 'A') + std::string(32, 'f') + "\n", 4096);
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

  manifest["critical"] = "yes";
  EXPECT_FALSE(dorlix::read_manifest(manifest, "linux-amd64")->critical) << "only a real true forbids the skip";
}

TEST(Updater, CheckFetchesTheFeedAndNeverThrows) {
  UpdateRig rig;
  Updater updater(*rig.cfg, rig.data.path(), dorlix::test::test_options());
  rig.serve_feed(valid_manifest());
  auto found = updater.check();
  ASSERT_TRUE(found);
  EXPECT_EQ(updater.latest()->version, "1.6.2");
  const auto requests = rig.server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/update.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Dorlix/1.6.1");

  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* logged;
  };
  const Case failures[] = {
      {"server error", [&] { rig.server.reply("GET", "/update.json", 500, "{}"); }, "перевірка оновлень не вдалась: HTTP 500"},
      {"not JSON", [&] { rig.server.reply("GET", "/update.json", 200, "<html>", "text/html"); }, "перевірка оновлень не вдалась: сервер повернув не JSON"},
      {"refused", [&] { rig.cfg->set("update_url", "http://127.0.0.1:1/update.json"); }, "перевірка оновлень не вдалась: мережева помилка"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    c.serve();
    LogCapture log(dorlix::LOG_MAIN);
    EXPECT_FALSE(updater.check());
    EXPECT_TRUE(log.contains(c.logged));
  }
  EXPECT_EQ(updater.latest()->version, "1.6.2") << "a failed check keeps what the last good one found";
}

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
  updater.download(rig.local_package("/dorlix_1.6.2_amd64.deb", 0), [&](double f) { announced.push_back(f); });
  ASSERT_FALSE(announced.empty());
  EXPECT_DOUBLE_EQ(announced.back(), 1.0);

  // No size and no length: nothing to measure against, so the bar stays where it is.
  const std::string body = rig.deb;
  rig.server.on("GET", "/chunked.deb", [body](const dorlix::test::Received&, httplib::Response& res) {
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
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(dorlix::test::read_file(got), rig.deb);
}

TEST(Updater, FailedDownloadsLeaveNoFile) {
  UpdateRig rig;
  const std::string body = rig.deb;
  // Announces the whole length, sends half, then closes the connection.
  rig.server.on("GET", "/drop.deb", [body](const dorlix::test::Received&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= body.size() / 2) return false;
      sink.write(body.data() + offset, body.size() / 2);
      return true;
    });
  });
  // Sends a little, then goes silent until the client has given up. curl judges the speed over
  // its last few seconds, so the stall shows some seconds after the stall time-out.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  rig.server.on("GET", "/stall.deb", [body, given_up](const dorlix::test::Received&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream", [body, given_up](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        for (int i = 0; i < 300 && !*given_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      }
      sink.write(body.data(), 1000);
      return true;
    });
  });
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
    dorlix::test::write_file(updater.updates_dir() / "dorlix_1.6.0_amd64.deb", "old");
    *given_up = false;
    try {
      updater.download(c.manifest);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    *given_up = true;
    EXPECT_TRUE(fs::is_empty(updater.updates_dir()));
  }
}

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
  const Case cases[] = {
      {"installer", true, false, true, 1, "info запускаю інсталятор оновлення: "},
      {"folder instead", false, true, true, 2, "warning інсталятор пакетів не відкрився, відкриваю теку "},
      {"nothing", false, false, false, 2, "error інсталятор не запустився"},
  };
  dorlix::Config cfg;
  dorlix::test::TempDir data;
  const fs::path deb = data / "updates" / "dorlix_1.6.2_amd64.deb";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    UpdaterOptions options = dorlix::test::test_options();
    options.open = [&](const std::string& what) {
      opened.push_back(what);
      return what == deb.string() ? c.package_opens : c.folder_opens;
    };
    Updater updater(cfg, data.path(), options);
    LogCapture log(dorlix::LOG_MAIN);
    EXPECT_EQ(updater.install(deb), c.result);
    ASSERT_EQ(opened.size(), c.attempts);
    EXPECT_EQ(opened[0], deb.string());
    if (c.attempts > 1) {
      EXPECT_EQ(opened[1], (data / "updates").string());
    }
    EXPECT_TRUE(log.contains(c.logged));
  }
}

}  // namespace
