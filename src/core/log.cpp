/*
 * Hands out named spdlog loggers that all write to one shared distributing sink. setup_logging()
 * changes the targets behind that sink, so loggers fetched earlier follow without being replaced.
 * A line goes from its logger through the shared sink to the rotating file and, if wanted, the
 * terminal, each of which formats it with LOG_PATTERN. Until the first setup the shared sink has
 * no targets.
 */
#include "core/log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace dorlix {
namespace {

// The level names of the log layout ("WARNING", not spdlog's "warning"), left-aligned in five.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
    // "INFO" gets one space; "WARNING" and "CRITICAL" are longer than five and are not cut.
    for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern(), which compiles the pattern with the flags known
  // by then.
  formatter->add_flag<LevelNameFlag>('*').set_pattern(LOG_PATTERN);
  return formatter;
}

// Rotates before a line that would bring the file to the limit or past it, keeping three old
// files; spdlog's own rotating sink only rotates once the limit is exceeded.
class RotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::filesystem::path path) : path_(std::move(path)) { open(); }
  ~RotatingSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  // base_sink calls this and flush_() with its mutex held, so file_ and size_ need no lock of
  // their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With 5242800 bytes in the file, a line of 79 bytes still goes in, while one of 80 would
    // reach 5242880 and rotates first.
    if (file_ && size_ + line.size() >= LOG_MAX_BYTES) rotate();
    // A failed open is tried again at each line; until one succeeds, lines are dropped.
    if (!file_) open();
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    // Append mode keeps the lines of earlier runs, so counting starts from the file's present
    // length.
    size_ = ec ? 0 : size;
  }
  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto name = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(name(LOG_BACKUP_COUNT), ec);
    // Runs from the highest number down so that no rename lands on a file still to be moved: .3 is
    // removed, .2 becomes .3, .1 becomes .2, then the current file becomes .1.
    for (int i = LOG_BACKUP_COUNT - 1; i >= 1; --i) {
      if (std::filesystem::exists(name(i), ec)) std::filesystem::rename(name(i), name(i + 1), ec);
    }
    std::filesystem::rename(path_, name(1), ec);
    open();
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every thread that may still log at exit
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return it->second;
  auto made = std::make_shared<spdlog::logger>(name, reg.sinks);
  made->set_level(spdlog::level::debug);
  // Each line is flushed as it is logged, so the last ones are not left in a buffer if the program
  // crashes.
  made->flush_on(spdlog::level::debug);
  reg.loggers.emplace(name, made);
  return made;
}

void setup_logging(const std::filesystem::path& log_path, bool to_terminal) {
  auto& reg = registry();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  auto file_sink = std::make_shared<RotatingSink>(log_path);
  file_sink->set_formatter(make_formatter());
  file_sink->set_level(spdlog::level::debug);
  sinks.push_back(file_sink);
  if (to_terminal) {
    auto term = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    term->set_formatter(make_formatter());
    term->set_level(spdlog::level::info);
    sinks.push_back(term);
  }
  reg.sinks->set_sinks(std::move(sinks));
}

void flush_logs() { registry().sinks->flush(); }

}  // namespace dorlix
