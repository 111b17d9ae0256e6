#include "core/threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace dorlix {
namespace {

TEST(ThreadNames, KernelNameIsCutAtACharacterBoundary) {
  struct Case {
    std::string name, kernel;
  };
  const Case cases[] = {
      {"stt-Я", "stt-Я"},
      {"pcm-spool-mic", "pcm-spool-mic"},
      {"sys-audio-watch", "sys-audio-watch"},  // exactly 15 bytes
      {"stt-Зустріч", "stt-Зустр"},            // 4 + 14 bytes: byte 15 would split "і"
      {"dg-read-Зустріч", "dg-read-Зус"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.name), c.kernel) << c.name;
}

TEST(ThreadNames, KernelGetsTheCutName) {
  std::string seen;
  start_thread("stt-Зустріч", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  // join() has returned here, so seen is complete and needs no lock.
  EXPECT_EQ(seen, "stt-Зустр");
}

}  // namespace
}  // namespace dorlix
