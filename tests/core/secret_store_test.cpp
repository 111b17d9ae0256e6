/*
 * Exercises the system credential store itself, first alone and then beneath the config code. The
 * first two tests need a session bus and are skipped without one; the last points a child process
 * at a bus that does not exist. Entries go under test service names, and the tests that write them
 * also remove them.
 */
#include "core/config.h"
#include "platform/secret_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using dorlix::SecretStore;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;

namespace {
// These run against the Secret Service the test rig starts (a real gnome-keyring).
bool have_secret_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }
}  // namespace

TEST(SystemSecretStore, WriteReadRemove) {
  if (!have_secret_service()) GTEST_SKIP() << "no session bus: start the rig (scripts/rig-up)";
  // The process id in the service name keeps runs at the same time from sharing entries.
  auto store = dorlix::make_system_secret_store("DorlixTest-" + std::to_string(::getpid()));
  std::string value;
  EXPECT_EQ(store->read("groq_api_key", value), SecretStore::Status::NotFound);
  ASSERT_EQ(store->write("groq_api_key", "gsk_ключ"), SecretStore::Status::Ok);
  ASSERT_EQ(store->read("groq_api_key", value), SecretStore::Status::Ok);
  EXPECT_EQ(value, "gsk_ключ");
  // Writing an empty value removes the entry, and the next read finds nothing.
  EXPECT_EQ(store->write("groq_api_key", ""), SecretStore::Status::Ok);
  EXPECT_EQ(store->read("groq_api_key", value), SecretStore::Status::NotFound);
}

TEST(SystemSecretStore, KeyFromFileSurvivesRestartThroughTheStore) {
  if (!have_secret_service()) GTEST_SKIP() << "no session bus: start the rig (scripts/rig-up)";
  TempDir dir;
  // Each call makes a new store object under the same service name, so the second load acts as a
  // restart.
  auto storage = [&] {
    auto st = std::make_shared<dorlix::ConfigStorage>();
    st->config_path = dir / "config.json";
    st->data_dir = dir.path();
    st->secrets = dorlix::make_system_secret_store("DorlixTest-" + std::to_string(::getpid()));
    return st;
  };
  write_file(dir / "config.json", R"({"groq_api_key": "gsk_from_file"})");
  dorlix::load_config(storage())->save();
  EXPECT_EQ(dorlix::Json::parse(read_file(dir / "config.json"))["groq_api_key"], "");
  auto restarted = dorlix::load_config(storage());
  EXPECT_EQ(restarted->get_string("groq_api_key"), "gsk_from_file");
  // Clearing the key removes the test entry from the keyring, which would otherwise outlast the
  // temporary folder.
  restarted->set("groq_api_key", "");
  restarted->save();
}

TEST(SystemSecretStore, NoServiceMeansUnavailable) {
  // Qt keeps its session-bus connection for the life of the process, so this runs in a fresh
  // child whose bus address points at nothing: a machine without a credential store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The child reports through its exit code: 0 only if both the read and the write answer
  // Unavailable.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "nobody").string()).c_str(), 1);
        auto store = dorlix::make_system_secret_store("DorlixTest-none");
        std::string value;
        const bool unavailable = store->read("cloud_token", value) == SecretStore::Status::Unavailable &&
                                 store->write("cloud_token", "x") == SecretStore::Status::Unavailable;
        std::_Exit(unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
