// The pass after a two-hour meeting: spools of both sources (mic at 16 kHz, system audio at
// 48 kHz) are re-transcribed with speaker separation against loopback fakes that run in a child
// process, so only the program's own memory is counted. Prints the time and the peak resident
// memory, then times the echo removal over 1,500 × 1,500 segments.
// Usage: post_process_soak [MINUTES=120] [FOLDER=a temporary one]
#include "audio/journal.h"
#include "core/json.h"
#include "meeting/post_process.h"

#include <httplib.h>

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dorlix;
namespace fs = std::filesystem;

namespace {

// Finds the line that starts with the field and converts the number after it. The field must
// include its colon, as in "VmRSS:": the pointer then steps over that text and one separator, atol
// skips further blanks and stops before " kB". If the file does not open or no line matches, the
// result is -1.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Speech-like level changes, written a second at a time so the writer itself stays small.
void write_spool(const fs::path& path, int rate, int minutes) {
  create_journal(path, rate);
  std::vector<std::int16_t> second(static_cast<std::size_t>(rate));
  std::uint64_t written = 0;
  for (int s = 0; s < minutes * 60; ++s) {
    // A seven-second cycle: seconds 0 to 3 carry a tone of amplitude 6000, seconds 4 to 6 are pure
    // zeros. Seconds 7 to 10 are loud again.
    const double level = (s % 7) < 4 ? 6000 : 0;
    for (int i = 0; i < rate; ++i)
      second[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(level * std::sin(i * 0.07));
    // A view into the sample buffer, two bytes per sample, not a copy. It has to be appended
    // before the next pass overwrites the buffer.
    const std::string_view bytes(reinterpret_cast<const char*>(second.data()), second.size() * 2);
    if (!append_journal(path, bytes, written)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
    // Advances only after a successful append, so each call gets the number of bytes appended
    // before it.
    written += bytes.size();
  }
}

// The fakes: Groq answers ten segments per part, ElevenLabs a word every 4.8 s of two speakers.
[[noreturn]] void serve(int port_pipe) {
  // Runs only in the forked child and never returns. Leaving through _Exit skips the exit handlers
  // and stream buffers inherited from the parent.
  httplib::Server server;
  server.Post("/openai/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
    Json segments = Json::array();
    for (int i = 0; i < 10; ++i)
      segments.push_back(
          Json{{"start", i * 60.0}, {"end", i * 60.0 + 4}, {"text", "репліка мікрофона номер " + std::to_string(i)}});
    res.set_content(dump_json(Json{{"segments", segments}}), "application/json");
  });
  server.Post("/v1/speech-to-text", [](const httplib::Request& req, httplib::Response& res) {
    // The upload's length follows from its size: 44 bytes are taken off and 32000 bytes count as
    // one second, so 960044 bytes make 30 s. Words then start at 0, 4.8, 9.6 and so on while at
    // least 4 s remain.
    const auto& file = req.get_file_value("file");
    const double seconds = static_cast<double>(file.content.size() - 44) / 32000.0;
    Json words = Json::array();
    for (double t = 0; t + 4 < seconds; t += 4.8) {
      // The speaker follows the parity of the whole second, so turns are uneven: 0 and 4.8 give
      // speaker_0, 9.6 gives speaker_1, 14.4 gives speaker_0 again.
      words.push_back(Json{{"text", "фраза"},
                           {"type", "word"},
                           {"speaker_id", static_cast<int>(t) % 2 ? "speaker_1" : "speaker_0"},
                           {"start", t},
                           {"end", t + 2}});
      words.push_back(Json{{"text", " "}, {"type", "spacing"}});
    }
    res.set_content(dump_json(Json{{"words", words}}), "application/json");
  });
  // The system picks a free port. Binding comes before the write to the pipe, so the parent never
  // reads a number that is not yet taken.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  server.listen_after_bind();
  std::_Exit(0);
}

// Segment i starts at i * step and lasts 3.5 s. With a step of 4.8, segment 2 covers 9.6 to 13.1 s
// and neighbours do not overlap; with a step of 0 all of them cover 0 to 3.5 s. The index in the
// text keeps the lines distinct.
std::vector<Segment> spread(int count, double step, const char* text) {
  std::vector<Segment> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({i * step, i * step + 3.5, std::string(text) + " " + std::to_string(i), {}});
  }
  return out;
}

double time_dedupe(const std::vector<Segment>& mic, const std::vector<Segment>& system, std::size_t& kept) {
  const auto begin = std::chrono::steady_clock::now();
  kept = _dedupe_echo(mic, system).size();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 120;
  fs::path folder =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("dorlix-pp-soak-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  // The pipe must exist before the fork, so that both processes hold its ends.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  // Forking comes before the Qt application object is made and before the spools are written, so
  // the child starts without either.
  const pid_t child = ::fork();
  if (child == 0) serve(pipe_fds[1]);
  int port = 0;
  // Blocks until the child has sent its port, which every service address below depends on.
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;
  QCoreApplication app(argc, argv);

  const fs::path mic = folder / "meeting.mic.pcm.part";
  const fs::path system = folder / "meeting.system.pcm.part";
  const fs::path transcript = folder / "meeting.md";
  write_spool(mic, 16000, minutes);
  write_spool(system, 48000, minutes);
  // The temporary stream closes at the end of this statement, so the title is on disk before the
  // pass opens the transcript.
  std::ofstream(transcript) << "# Зустріч soak\n\n";
  // Samples are 16 bits wide, hence the halving. At 120 minutes the microphone gives 16000 * 7200
  // = 115.2 million samples (230.4 MB) and the system audio three times as many.
  const std::uint64_t mic_samples = fs::file_size(mic) / 2;
  const std::uint64_t system_samples = fs::file_size(system) / 2;
  std::printf("spools: mic %.1f MB, system %.1f MB; RSS before the pass %ld kB\n", mic_samples * 2 / 1e6,
              system_samples * 2 / 1e6, status_kb("VmRSS:"));

  PostProcessJob job;
  // One server plays both services; the request path tells them apart.
  job.services = Json{{"groq_base_url", "http://127.0.0.1:" + std::to_string(port)},
                      {"elevenlabs_base_url", "http://127.0.0.1:" + std::to_string(port)}};
  job.api_key = "gsk_soak";
  job.eleven_key = "xi_soak";
  job.model = "whisper-large-v3";
  job.diarize_model = "scribe_v1";
  job.language = "uk";
  job.mic_label = "Я";
  job.system_label = "Зустріч";
  job.transcript_path = transcript;
  job.mic = ChannelAudio{mic, 0, mic_samples, 16000};
  job.system = ChannelAudio{system, 0, system_samples, 48000};
  job.console = [](const std::string& line) { std::printf("  %s\n", line.c_str()); };
  const auto begin = std::chrono::steady_clock::now();
  // The job is moved away here and must not be read afterwards. The run is finished when the timer
  // is read below.
  const bool ok = PostProcessor(std::move(job)).run({}).rewritten();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // VmHWM is the peak since the process began, so it covers writing the spools too; that adds
  // little because only one second is held at a time. The last figure is 1 if either spool still
  // exists.
  std::printf("pass: %s in %.1f s; peak RSS %ld kB (%.1f MB); transcript %.1f kB; spools left: %d\n",
              ok ? "rewritten" : "FAILED", seconds, status_kb("VmHWM:"), status_kb("VmHWM:") / 1024.0,
              fs::file_size(transcript) / 1024.0, fs::exists(mic) || fs::exists(system));

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Comes after the printout, which still reads the transcript's size and looks for the spools.
  fs::remove_all(folder);

  std::size_t kept = 0;
  // 1500 segments 4.8 s apart span 7200 s, so each microphone segment overlaps in time only the
  // system segment with its own index.
  const double spread_ms = time_dedupe(spread(1500, 4.8, "сьогодні обговорюємо бюджет команди на квартал"),
                                       spread(1500, 4.8, "ми плануємо запуск у березні наступного року"), kept);
  std::printf("_dedupe_echo 1500 x 1500 over two hours: %.1f ms (%zu kept)\n", spread_ms, kept);
  // With no step every microphone segment overlaps every system segment: 2.25 million pairs.
  const double piled_ms = time_dedupe(spread(1500, 0.0, "сьогодні обговорюємо бюджет команди на квартал"),
                                      spread(1500, 0.0, "ми плануємо запуск у березні наступного року"), kept);
  std::printf("_dedupe_echo 1500 x 1500 all at one time (worst case): %.1f ms (%zu kept)\n", piled_ms, kept);
  // The exit code reflects the pass alone; the echo timings do not affect it.
  return ok ? 0 : 1;
}
