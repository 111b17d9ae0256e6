/*
 * Checks that the sound server answers, that the sample rate is valid and that a default recording
 * source exists. Nothing returned means all three hold, a text gives the reason, and an exception
 * means no answer in time. The connection is made even for a bad rate, so an unreachable server is
 * reported first.
 */
#include "platform/linux/pulse_connection.h"
#include "platform/sound_server.h"

#include <cstdint>

namespace dorlix {

std::optional<std::string> check_server_source(int sample_rate, double timeout_s) {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  // Zero is not a valid rate, so a negative one is refused the same way.
  format.rate = static_cast<std::uint32_t>(sample_rate > 0 ? sample_rate : 0);
  format.channels = 1;
  // The server converts any valid format for its clients, so only the numbers can be wrong.
  const bool format_ok = pa_sample_spec_valid(&format);

  PulseConnection connection("", "mic-check", timeout_s);
  PulseConnection::Lock lock(connection);
  if (!format_ok) return "частота запису " + std::to_string(sample_rate) + " Гц не підтримується";

  struct Answer {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool found = false;
  } answer{connection.loop()};
  pa_operation* query = pa_context_get_source_info_by_name(
      connection.context(), "@DEFAULT_SOURCE@",
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* a = static_cast<Answer*>(userdata);
        if (info) a->found = true;
        // The source arrives with eol 0 and a last call follows with eol 1; an unknown source
        // gives a negative eol and no info, leaving `found` false.
        if (eol != 0) {
          a->done = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        }
      },
      &answer);
  if (!query) return connection.last_error();
  const bool answered = connection.wait([&] { return answer.done; }, timeout_s);
  // Done with the lock held, so the callback cannot run later and write into `answer` after it has
  // left the stack.
  if (!answered) pa_operation_cancel(query);
  pa_operation_unref(query);
  if (!answered) throw SoundServerUnavailable("the sound server did not answer in time");
  if (!answer.found) return std::string("немає пристрою запису за замовчуванням");
  return std::nullopt;
}

}  // namespace dorlix
