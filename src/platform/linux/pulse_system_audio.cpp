#include "platform/linux/pulse_capture.h"
#include "platform/linux/pulse_connection.h"
#include "platform/system_audio.h"

#include <functional>
#include <mutex>

namespace dorlix {
namespace {

constexpr double QUERY_TIMEOUT_S = 3.0;

std::string no_loopback(const std::string& name) { return "Не знайдено loopback-пристрій для '" + name + "'"; }

struct SinkAnswer {
  bool found = false;
  std::string name;
  std::string description;
  std::uint32_t monitor = PA_INVALID_INDEX;
  std::string monitor_name;
};

struct SourceAnswer {
  bool found = false;
  int rate = 0;
  int channels = 0;
};

// The default sink's monitor source. The server is asked over one connection kept for the
// meeting (the watchdog asks every few seconds), made again when the server has dropped it.
template <class T>
struct Answer {
  pa_threaded_mainloop* loop;
  T value{};
  bool done = false;
  void finish() {
    done = true;
    pa_threaded_mainloop_signal(loop, 0);
  }
};

std::string lost(const std::string& why) { return "звуковий сервер не відповідає (" + why + ")"; }

// The default sink's monitor source. The server is asked over one connection kept for the
// meeting (the watchdog asks every few seconds), made again when the server has dropped it.
class PulseSystemAudio final : public SystemAudio {
 public:
  explicit PulseSystemAudio(std::string server) : server_(std::move(server)) {}

  OutputDevice default_output() override {
    std::lock_guard guard(mutex_);
    PulseConnection& c = connection();
    PulseConnection::Lock lock(c);

    Answer<std::string> default_sink{c.loop()};
    ask(c, default_sink.done,
        pa_context_get_server_info(
            c.context(),
            [](pa_context*, const pa_server_info* info, void* userdata) {
              auto* a = static_cast<Answer<std::string>*>(userdata);
              if (info && info->default_sink_name) a->value = info->default_sink_name;
              a->finish();
            },
            &default_sink));
    if (default_sink.value.empty()) throw SystemAudioError(no_loopback(""));

    Answer<SinkAnswer> sink{c.loop()};
    ask(c, sink.done,
        pa_context_get_sink_info_by_name(
            c.context(), default_sink.value.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
              auto* a = static_cast<Answer<SinkAnswer>*>(userdata);
              if (info && !a->value.found) {
                a->value.found = true;
                a->value.name = info->name ? info->name : "";
                a->value.description = info->description ? info->description : "";
                a->value.monitor = info->monitor_source;
                a->value.monitor_name = info->monitor_source_name ? info->monitor_source_name : "";
              }
              if (eol != 0) a->finish();
            },
            &sink));
    const std::string shown = !sink.value.description.empty() ? sink.value.description : default_sink.value;
    if (!sink.value.found || sink.value.monitor == PA_INVALID_INDEX || sink.value.monitor_name.empty())
      throw SystemAudioError(no_loopback(shown));

    Answer<SourceAnswer> source{c.loop()};
    ask(c, source.done,
        pa_context_get_source_info_by_index(
            c.context(), sink.value.monitor,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
              auto* a = static_cast<Answer<SourceAnswer>*>(userdata);
              if (info && !a->value.found) {
                a->value.found = true;
                a->value.rate = static_cast<int>(info->sample_spec.rate);
                a->value.channels = info->sample_spec.channels;
              }
              if (eol != 0) a->finish();
            },
            &source));
    if (!source.value.found) throw SystemAudioError(no_loopback(shown));

    OutputDevice device;
    device.index = static_cast<int>(sink.value.monitor);
    device.name = shown;
    device.source = sink.value.monitor_name;
    device.sample_rate = source.value.rate;
    device.channels = source.value.channels;
    return device;
  }

  std::unique_ptr<ServerCapture> open(const OutputDevice& device, std::size_t block_frames,
                                      CaptureBlockFn on_block) override {
    CaptureOptions options;
    options.server = server_;
    options.source = device.source;
    options.sample_rate = device.sample_rate;
    options.channels = device.channels < 1 ? 1 : device.channels;
    options.block_frames = block_frames;
    // A monitor moved along with the user's streams would record another device than the one
    // named in the transcript; the watchdog follows the default output instead.
    options.dont_move = true;
    options.stream_name = "Системний звук";
    options.thread_name = "sys-audio";
    try {
      return std::make_unique<PulseCapture>(options, std::move(on_block));
    } catch (const std::exception& e) {
      throw SystemAudioError("Не вдалося відкрити loopback-пристрій '" + device.name + "': " + e.what());
    }
  }

 private:
  // With the connection's lock held: waits for the query's last answer.
  void ask(PulseConnection& c, const bool& done, pa_operation* op) {
    if (!op) throw SystemAudioError(lost(c.last_error()));
    const auto over = [&] { return done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context())); };
    c.wait(over, QUERY_TIMEOUT_S);
    const bool answered = done;
    // A query that never finished must not call back into an answer that is about to go.
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered)
      throw SystemAudioError(
          lost(PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context())) ? "no answer in time" : c.last_error()));
  }

  PulseConnection& connection() {
    if (connection_ && !ready(*connection_)) connection_.reset();
    if (!connection_) {
      try {
        connection_ = std::make_unique<PulseConnection>(server_, "sys-audio-query", QUERY_TIMEOUT_S);
      } catch (const SoundServerUnavailable& e) {
        throw SystemAudioError(lost(e.what()));
      }
    }
    return *connection_;
  }

  static bool ready(const PulseConnection& c) {
    PulseConnection::Lock lock(c);
    return pa_context_get_state(c.context()) == PA_CONTEXT_READY;
  }

  std::string server_;
  std::mutex mutex_;
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace

std::unique_ptr<SystemAudio> make_system_audio(const std::string& server) {
  return std::make_unique<PulseSystemAudio>(server);
}

}  // namespace dorlix
