/*
 * Makes the final transcript after a meeting from the recorded microphone and system channels. Two
 * threads each shrink one channel for upload and have it transcribed; the system channel is first
 * offered to the speaker-separating service and falls back to the ordinary recogniser. Once both
 * have ended, microphone segments that repeat the other side are dropped, the rest are merged by
 * start time, and the dialogue in the transcript file is replaced while its header and closing
 * sections stay. Recordings are discarded after a successful rewrite or when another try could not
 * help; after a failure they are kept.
 */
#include "meeting/post_process.h"

#include "audio/journal.h"
#include "audio/wav.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/threads.h"
#include "meeting/kept_recordings.h"
#include "meeting/similarity.h"
#include "speech/cloud_url.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"
#include "speech/service_urls.h"
#include "text/polish.h"
#include "text/unicode_text.h"
#include "transcript/live_transcript.h"
#include "transcript/transcript_files.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace dorlix {
namespace {

// Samples held at once while streaming: 65536 of two bytes each, so memory use does not grow with
// the recording's length.
constexpr std::size_t READ_BLOCK_SAMPLES = 1 << 16;

const char* const REWRITE_NOTE =
    "_(транскрипт переоброблено після зустрічі для якості; live-версію збережено в meeting_*.draft.md)_";

const char* const HOSTED_KEY_REFUSAL =
    "чистовий транскрипт поки робиться лише з власним ключем Groq (Налаштування → Рушій)";

// Sections written after the dialogue (the user's notes, the summary); each may stand behind a
// "---" line.
constexpr std::string_view CLOSING_SECTIONS[] = {"\n## Особисті нотатки", "\n## Summary (AI)"};

std::runtime_error file_error(const fs::path& path, const char* what) {
  return std::runtime_error(std::string(what) + " " + path.string());
}

// Reads samples [first, first + out.size()) of a channel; fewer only at the end of the file.
class SampleReader {
 public:
  // Keeps a reference to the channel description, which must outlive the reader.
  explicit SampleReader(const ChannelAudio& audio) : audio_(audio), file_(audio.path, std::ios::binary) {
    if (!file_) throw file_error(audio.path, "не вдалося відкрити");
  }
  std::size_t read(std::uint64_t first, std::span<std::int16_t> out) {
    // The inner minimum keeps the unsigned subtraction from wrapping: with 100 samples and a start
    // of 120 the count is 0, not a huge number.
    const std::uint64_t count = std::min<std::uint64_t>(out.size(), audio_.samples - std::min(first, audio_.samples));
    if (count == 0) return 0;
    // The offset skips whatever stands before the samples, such as a WAV header; each sample takes
    // two bytes.
    file_.seekg(static_cast<std::streamoff>(audio_.offset + first * 2));
    file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * 2));
    // A file shorter than its description says is an error, not a short read.
    if (!file_) throw file_error(audio_.path, "не вдалося прочитати");
    return static_cast<std::size_t>(count);
  }

 private:
  const ChannelAudio& audio_;
  std::ifstream file_;
};

// Output sample j lies at input position j·(L−1)/(n−1), computed exactly in integers; with one
// output sample that is position 0 (the formula would divide by zero). `fetch(first, buffer)`
// fills the buffer from input sample `first`; `sink` takes the output in blocks (not `emit`: Qt defines that away).
template <typename Fetch, typename Sink>
void downsample_stream(std::uint64_t length, int rate, Fetch fetch, Sink sink) {
  // Rounds down. At a rate ratio of 3 to 1, ten input samples give three outputs at positions 0,
  // 4.5 and 9, so the first and last input samples are both hit.
  const std::uint64_t n = length * UPLOAD_RATE / static_cast<std::uint64_t>(rate);
  // Also covers an empty input, for which length - 1 below would wrap.
  if (n == 0) return;
  std::vector<std::int16_t> window(READ_BLOCK_SAMPLES);
  std::uint64_t window_first = 0;
  std::size_t window_count = 0;
  // Looks a sample up through one sliding window. A miss refills it from the wanted index onward,
  // which suits positions that only move forward.
  const auto at = [&](std::uint64_t index) {
    if (index < window_first || index >= window_first + window_count) {
      window_first = index;
      window_count = fetch(index, std::span<std::int16_t>(window));
      if (window_count == 0) throw std::runtime_error("запис коротший, ніж очікувалось");
    }
    return window[static_cast<std::size_t>(index - window_first)];
  };
  std::vector<std::int16_t> out;
  out.reserve(READ_BLOCK_SAMPLES);
  const std::uint64_t span = length - 1;
  const std::uint64_t steps = n - 1;
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t left = 0;
    double fraction = 0;
    if (steps > 0) {
      const std::uint64_t position = j * span;
      // Quotient and remainder split the position into a whole sample and the way to the next. In
      // the ten-sample case j = 1 gives 9 / 2: sample 4 and a fraction of 0.5.
      left = position / steps;
      fraction = static_cast<double>(position % steps) / static_cast<double>(steps);
    }
    double value = at(left);
    if (left + 1 < length && fraction > 0) {
      // Keeps both neighbours in one window.
      if (left + 1 >= window_first + window_count) {
        window_count = 0;
        value = at(left);
      }
      value += (at(left + 1) - value) * fraction;
    }
    // Truncates towards zero, so -2.5 becomes -2. A value between two 16-bit neighbours is itself
    // in range, so the cast cannot overflow.
    out.push_back(static_cast<std::int16_t>(std::trunc(value)));
    if (out.size() == READ_BLOCK_SAMPLES) {
      // The block is valid only during the call: the buffer is cleared and used again.
      sink(std::span<const std::int16_t>(out));
      out.clear();
    }
  }
  if (!out.empty()) sink(std::span<const std::int16_t>(out));
}

// Lower case by Unicode rules, one element per code point, so that a Cyrillic letter weighs as one
// character in the comparison and not as two bytes.
std::u32string lower_chars(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdU32String();
}

// Halves to even, as the console has always printed them.
std::string kib(std::uint64_t bytes) {
  // 2560 bytes are 2.5 and print as 2, while 3584 bytes are 3.5 and print as 4. This relies on the
  // default floating-point rounding mode.
  return std::to_string(static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1024.0)));
}

// The live file's header: its first paragraph when it starts as a transcript does.
std::string header_of(const std::string& live_text) {
  if (live_text.rfind("# ", 0) != 0) return "# Зустріч";
  std::size_t end = live_text.size();
  // A search that finds nothing returns the largest size, so the minimum leaves the end of the
  // text. The second pattern finds a blank line in a file with CRLF endings; the "\r" left before
  // it is stripped below.
  for (const char* blank_line : {"\n\n", "\n\r\n"}) end = std::min(end, live_text.find(blank_line));
  std::string header = live_text.substr(0, end);
  while (!header.empty() && (header.back() == '\r' || header.back() == '\n')) header.pop_back();
  return header;
}

// Everything from the first closing section on, its "---" line included; empty when there is none.
std::string closing_sections_of(const std::string& live_text) {
  std::size_t at = std::string::npos;
  // The earliest mark wins, whichever section was written first; "not found" is the largest value
  // and never beats a real position.
  for (std::string_view mark : CLOSING_SECTIONS) at = std::min(at, live_text.find(mark));
  if (at == std::string::npos) return {};
  constexpr std::string_view SEPARATOR = "\n---\n";
  // The mark itself begins with a newline, so the separator has to end right before it. The size
  // check keeps the subtraction from wrapping near the start of the text.
  if (at >= SEPARATOR.size() && live_text.compare(at - SEPARATOR.size(), SEPARATOR.size(), SEPARATOR) == 0) {
    at -= SEPARATOR.size();
  }
  return live_text.substr(at);
}

}  // namespace

// Audio already at or below the upload rate comes back unchanged with its own rate, so callers
// must go by the returned rate.
Downsampled _downsample_16k(std::span<const std::int16_t> pcm, int rate) {
  if (rate <= UPLOAD_RATE || pcm.empty()) return {{pcm.begin(), pcm.end()}, rate};
  Downsampled out{{}, UPLOAD_RATE};
  downsample_stream(
      pcm.size(), rate,
      [&](std::uint64_t first, std::span<std::int16_t> buffer) {
        const std::size_t count = std::min<std::size_t>(buffer.size(), pcm.size() - first);
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(first), count, buffer.begin());
        return count;
      },
      [&](std::span<const std::int16_t> block) { out.samples.insert(out.samples.end(), block.begin(), block.end()); });
  return out;
}

// Streams a channel into a WAV file at the upload rate without holding it in memory. The header
// goes out first, so the sample count is worked out beforehand with the same formula the resampler
// uses; the two must stay equal or the header would misstate the data's length.
ChannelAudio downsample_to_wav(const ChannelAudio& in, const fs::path& wav_path) {
  const std::uint64_t n = in.rate > 0 ? in.samples * UPLOAD_RATE / static_cast<std::uint64_t>(in.rate) : 0;
  std::ofstream out(wav_path, std::ios::binary | std::ios::trunc);
  if (!out) throw file_error(wav_path, "не вдалося створити");
  const std::string header = wav_header(n * 2, UPLOAD_RATE);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  SampleReader reader(in);
  downsample_stream(
      in.samples, in.rate,
      [&](std::uint64_t first, std::span<std::int16_t> buffer) { return reader.read(first, buffer); },
      [&](std::span<const std::int16_t> block) {
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size_bytes()));
      });
  // Closed before the check, because a full disk may show only when the last buffer is flushed.
  // Earlier write errors are still set on the stream here.
  out.close();
  if (!out) throw file_error(wav_path, "не вдалося записати");
  return {wav_path, WAV_HEADER_BYTES, n, UPLOAD_RATE};
}

// Joins the service's words into speaker turns, then numbers the speakers. The words are taken in
// the order given, which is expected to be that of time.
std::vector<Segment> diarized_segments(const std::vector<DiarizedWord>& words) {
  struct Open {
    Segment segment;
    std::string speaker_id;
  };
  // Any Unicode white space, as the text rules see it: the service also sends no-break and em spaces.
  const auto trimmed = [](const std::string& s) { return text::to_utf8(text::from_utf8(s).trimmed()); };
  // Tells whether the last character is white space. It steps back over UTF-8 continuation bytes
  // to the character's first byte, since a no-break space takes more than one.
  const auto ends_blank = [](const std::string& s) {
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) --start;
    const std::u32string last = text::from_utf8(std::string_view(s).substr(start)).toStdU32String();
    return !last.empty() && text::is_space(last.back());
  };
  std::vector<Open> grouped;
  for (const DiarizedWord& word : words) {
    // A blank "word" is spacing whoever it is credited to; it must not open a turn of its own.
    if (word.type == "spacing" || (!word.text.empty() && trimmed(word.text).empty())) {
      // Spacing leaves the turn's end time alone, so it cannot hide a pause. Before the first word
      // there is no turn to add it to and it is dropped.
      if (!grouped.empty()) grouped.back().segment.text += word.text;
      continue;
    }
    Open* current = grouped.empty() ? nullptr : &grouped.back();
    // A turn ends when the speaker changes or when the pause since its last word exceeds the
    // limit; a pause of exactly the limit continues it.
    if (!current || current->speaker_id != word.speaker_id || word.start > current->segment.end + SPEAKER_GAP_S) {
      grouped.push_back({{word.start, word.end, word.text, {}}, word.speaker_id});
      continue;
    }
    std::string& text = current->segment.text;
    current->segment.end = word.end;
    // Adds a space only where the text has none and the word is not being continued: "об'" and
    // "єкт" give "об'єкт", while "добрий" and "день" get a space between them.
    const bool joined = !text.empty() && (ends_blank(text) || text.back() == '\'' || text.back() == '-');
    if (!joined && !word.text.empty()) text += ' ';
    text += word.text;
  }
  std::vector<Segment> out;
  std::map<std::string, int> numbers;
  for (Open& open : grouped) {
    std::string text = trimmed(open.segment.text);
    // Skipped before numbering, so a speaker with nothing but blank turns uses up no number.
    if (text.empty()) continue;
    // Numbers follow first appearance, and emplace leaves a known speaker's number as it is: turns
    // by b, a, b are numbered 1, 2, 1.
    auto [it, added] = numbers.emplace(open.speaker_id, static_cast<int>(numbers.size()) + 1);
    out.push_back({open.segment.start, open.segment.end, collapse_char_runs(text),
                   "Співрозмовник " + std::to_string(it->second)});
  }
  return out;
}

// Drops microphone segments that repeat what the system channel said at about the same time, as
// happens when the microphone hears the loudspeakers. The system side is left whole. Its segments
// must be in order of start time, because the search stops at the first one that begins too late.
std::vector<Segment> _dedupe_echo(const std::vector<Segment>& mic, const std::vector<Segment>& system,
                                  double similarity, double overlap) {
  std::vector<std::u32string> system_text;
  system_text.reserve(system.size());
  for (const Segment& s : system) system_text.push_back(lower_chars(s.text));
  std::vector<Segment> kept;
  for (const Segment& m : mic) {
    const std::u32string text = lower_chars(m.text);
    // A segment without text is dropped too, echo or not.
    if (text.empty()) continue;
    bool echo = false;
    for (std::size_t k = 0; k < system.size() && !echo; ++k) {
      // With an overlap of 1 s, a microphone segment from 10 to 12 s is compared with system
      // segments that end at 9 s or later and start no later than 13 s.
      if (system[k].end < m.start - overlap) continue;
      if (system[k].start > m.end + overlap) break;
      echo = similarity_ratio(text, system_text[k]) >= similarity;
    }
    if (!echo) kept.push_back(m);
  }
  return kept;
}

// Formats a time from the start of the recording, fractions cut off: 75.9 gives "01:15" and 3725
// gives "1:02:05". Negative times show as "00:00".
std::string offset_stamp(double seconds) {
  const auto total = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  char stamp[32];
  if (total >= 3600) {
    std::snprintf(stamp, sizeof stamp, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(stamp, sizeof stamp, "%02lld:%02lld", total / 60, total % 60);
  }
  return stamp;
}

// Builds the whole new file text. Only the first paragraph and the closing sections come from the
// old text, so running it on an already rewritten transcript does not pile up a second note.
std::string rewritten_transcript(const std::string& live_text, const std::vector<Segment>& mic,
                                 const std::vector<Segment>& system, const std::string& mic_label,
                                 const std::string& system_label) {
  // Points into the caller's segments and labels, which stay unchanged while the entries are in
  // use.
  struct Entry {
    double start;
    const std::string* role;
    const std::string* text;
  };
  std::vector<Entry> entries;
  entries.reserve(mic.size() + system.size());
  for (const Segment& s : mic) entries.push_back({s.start, &mic_label, &s.text});
  // Separated voices carry their own label; segments from the ordinary recogniser have none and
  // get the channel's.
  for (const Segment& s : system) entries.push_back({s.start, s.speaker.empty() ? &system_label : &s.speaker, &s.text});
  // Stable: at equal starts the microphone comes first, and each channel keeps its order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
  std::string out = header_of(live_text) + "\n\n" + REWRITE_NOTE + "\n\n";
  for (const Entry& e : entries) {
    if (!e.text->empty()) out += transcript_line(*e.role, offset_stamp(e.start), *e.text);
  }
  // The closing part still begins with its own newline, so it follows the last dialogue line
  // directly.
  return out + closing_sections_of(live_text);
}

// Fills in the real pause and thread starter when the job brings none, so they are called
// unchecked later. The console may stay empty.
PostProcessor::PostProcessor(PostProcessJob job) : job_(std::move(job)) {
  if (!job_.pause) job_.pause = sleep_seconds;
  if (!job_.thread_starter) job_.thread_starter = start_thread;
}

void PostProcessor::say(const std::string& line) const {
  if (job_.console) job_.console(line);
}

// Sends one part with up to three attempts, waiting 2 s before the second and 4 s before the
// third. Returns the parsed answer, or throws a UserError with the last attempt's reason.
Json PostProcessor::_post_stt_with_retry(const std::string& wav_header, const std::string& samples) {
  // The recogniser would refuse it at every attempt; say why before sending anything.
  if (is_cloud_token(job_.api_key)) throw UserError(HOSTED_KEY_REFUSAL);
  const std::string url = secret_safe_url(groq_base_url(Config(job_.services)), GROQ_TRANSCRIPTION_PATH);
  TranscriptionForm form;
  form.model = job_.model;
  form.language = job_.language;
  form.prompt = job_.prompt.value_or("");
  // The caller needs the timed segments, which the plain formats leave out.
  form.response_format = "verbose_json";
  std::string error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) job_.pause(attempt == 2 ? 2 : 4);
    long status = 0;
    try {
      const HttpResponse response =
          post_transcription(url, job_.api_key, WavParts{wav_header, samples}, form, std::nullopt, job_.stt_timeout_s);
      if (response.ok()) return transcription_json(response);
      status = response.status;
    } catch (const HttpStatusError& e) {
      status = e.status();
    } catch (const std::exception& e) {
      // No HTTP status here, as with a broken connection: the message is kept and the next attempt
      // follows.
      error = e.what();
      continue;
    }
    error = "STT HTTP " + std::to_string(status);
    // A refused key stays refused: waiting six seconds more only delays the answer.
    if (status == 401 || status == 403) break;
  }
  throw UserError(error);
}

// Transcribes a channel part by part and puts the segments on the channel's own timeline. An empty
// channel gives no segments and sends no request; any part that fails for good fails the whole
// channel.
std::vector<Segment> PostProcessor::_transcribe_full(const ChannelAudio& audio, const Progress& progress,
                                                     const std::string& label) {
  std::vector<Segment> segments;
  if (audio.samples == 0) return segments;
  const std::uint64_t total = audio.bytes();
  // Division rounded up: with parts of 10 bytes, 25 bytes would make three parts of 10, 10 and 5.
  const std::uint64_t parts = std::max<std::uint64_t>(1, (total + FULL_PASS_PART_BYTES - 1) / FULL_PASS_PART_BYTES);
  // One channel of 16-bit samples.
  const double bytes_per_second = audio.rate * 2.0;
  std::ifstream file(audio.path, std::ios::binary);
  if (!file) throw file_error(audio.path, "не вдалося відкрити");
  double offset = 0;
  std::string part;
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (progress && !label.empty()) {
      progress(parts > 1 ? label + ": частина " + std::to_string(i + 1) + "/" + std::to_string(parts) + "…"
                         : label + "…");
    }
    // One part in memory at a time, however long the meeting.
    const std::uint64_t bytes = std::min(FULL_PASS_PART_BYTES, total - i * FULL_PASS_PART_BYTES);
    part.resize(static_cast<std::size_t>(bytes));
    file.seekg(static_cast<std::streamoff>(audio.offset + i * FULL_PASS_PART_BYTES));
    file.read(part.data(), static_cast<std::streamsize>(bytes));
    if (!file) throw file_error(audio.path, "не вдалося прочитати");
    // Each part gets a header of its own and is a complete WAV to the service, so the times in
    // every answer start again at zero.
    const Json answer = _post_stt_with_retry(wav_header(part.size(), audio.rate), part);
    auto list = answer.find("segments");
    // Without this check a malformed answer would pass for silence.
    if (list == answer.end() || !list->is_array()) throw UserError("відповідь розпізнавання без segments");
    for (const TranscriptSegment& s : transcription_segments(answer)) {
      segments.push_back({s.start + offset, s.end + offset, collapse_char_runs(trim_copy(s.text)), {}});
    }
    // Advances by the length of the audio sent, not by the last segment's end, so silence at the
    // end of a part does not shift later words. At 16000 Hz a part of 3200000 bytes adds 100 s.
    offset += static_cast<double>(bytes) / bytes_per_second;
  }
  return segments;
}

// An empty optional tells the caller to use the ordinary recogniser: there is no key, or the
// service returned no words.
std::optional<std::vector<Segment>> PostProcessor::_diarize_full(const fs::path& wav_file) {
  if (trim_copy(job_.eleven_key).empty()) return std::nullopt;
  const std::vector<DiarizedWord> words =
      elevenlabs_speech_to_text(Config(job_.services), job_.eleven_key, WavFile{wav_file}, job_.diarize_model,
                                job_.language, job_.diarize_timeout_s);
  if (words.empty()) return std::nullopt;
  return diarized_segments(words);
}

// Gives the channel in the form to upload: unchanged when its rate is low enough and no WAV is
// asked for, otherwise as a new WAV file whose removal is left to the caller.
ChannelAudio PostProcessor::upload_audio(const ChannelAudio& audio, bool need_wav, std::vector<fs::path>& temporary) {
  if (audio.samples == 0 || (audio.rate <= UPLOAD_RATE && !need_wav)) return audio;
  // Beside the spool, so the start-up recovery finds the folder it knows when the process dies.
  const fs::path wav_path = audio.path.string() + ".16k.wav";
  // Noted before anything is written, so that a file left half written by an error is removed as
  // well.
  temporary.push_back(wav_path);
  if (audio.rate > UPLOAD_RATE) return downsample_to_wav(audio, wav_path);
  // Already at a low rate: the speaker service still wants a WAV file.
  std::ofstream out(wav_path, std::ios::binary | std::ios::trunc);
  const std::string header = wav_header(audio.bytes(), audio.rate);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  SampleReader reader(audio);
  std::vector<std::int16_t> block(READ_BLOCK_SAMPLES);
  // Ends when the reader has nothing left; a read error throws instead.
  for (std::uint64_t first = 0;;) {
    const std::size_t count = reader.read(first, block);
    if (count == 0) break;
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count * 2));
    first += count;
  }
  out.close();
  if (!out) throw file_error(wav_path, "не вдалося записати");
  return {wav_path, WAV_HEADER_BYTES, audio.samples, audio.rate};
}

// Runs the full pass and reports the result in the outcome, with failures caught here. The
// progress callback is called from both passes' threads, possibly at the same moment, so it must
// bear that.
FullPassOutcome PostProcessor::run(const Progress& progress) {
  // One list per pass: the two threads add to them at the same time without a lock.
  std::vector<fs::path> temporary_mic;
  std::vector<fs::path> temporary_system;
  const auto remove_temporary = [&] {
    std::error_code ignored;
    for (const auto* list : {&temporary_mic, &temporary_system}) {
      for (const fs::path& path : *list) fs::remove(path, ignored);
    }
  };
  const auto discard_recordings = [&] {
    for (const auto& channel : {job_.mic, job_.system}) {
      if (channel) discard_recording(channel->path);
    }
  };
  FullPassOutcome outcome;
  try {
    const ChannelAudio mic = job_.mic.value_or(ChannelAudio{});
    const ChannelAudio system = job_.system.value_or(ChannelAudio{});
    // A cut recording would put its later words at the wrong times and drop what the live
    // lines still hold; another try cannot mend it either.
    const double lost = mic.lost_seconds + system.lost_seconds;
    if (lost > 0) {
      say("[!] post-process: у записі втрачено " + lost_seconds_text(lost) + ", лишаю live-транскрипт");
      discard_recordings();
      outcome.result = FullPassOutcome::Result::incomplete;
      outcome.lost_seconds = lost;
      return outcome;
    }
    if (mic.samples == 0 && system.samples == 0) {
      say("[!] post-process: немає аудіо");
      discard_recordings();
      outcome.result = FullPassOutcome::Result::no_audio;
      return outcome;
    }
    say("[...] post-process: транскрибую mic (" + kib(mic.bytes()) + " KB) + system (" + kib(system.bytes()) +
        " KB)...");

    // Guards the error while both passes run. If both fail, the later message replaces the earlier
    // one.
    std::mutex error_mutex;
    std::optional<std::string> error;
    const auto store_error = [&](const std::string& what) {
      std::lock_guard lock(error_mutex);
      error = what;
    };
    std::vector<Segment> mic_segments;
    std::vector<Segment> system_segments;

    // Errors are caught inside the thread, since an exception leaving a thread's function ends the
    // program. They are thrown again after the joins.
    std::thread mic_pass = job_.thread_starter("post-mic", [&] {
      try {
        mic_segments =
            _transcribe_full(upload_audio(mic, false, temporary_mic), progress, "Чистовий транскрипт: твій голос");
      } catch (const std::exception& e) {
        store_error(e.what());
      }
    });
    std::thread system_pass;
    try {
      system_pass = job_.thread_starter("post-system", [&] {
        try {
          // Speakers are separated only with a key and some audio; otherwise no WAV is asked for
          // and a low-rate channel goes up straight from the recording.
          const bool separate = system.samples > 0 && !trim_copy(job_.eleven_key).empty();
          const ChannelAudio upload = upload_audio(system, separate, temporary_system);
          std::optional<std::vector<Segment>> separated;
          if (separate) {
            say("[...] діаризую системний канал (ElevenLabs)...");
            if (progress) progress("Чистовий транскрипт: розділяю голоси співрозмовників…");
            try {
              separated = _diarize_full(upload.path);
              if (separated && !separated->empty()) {
                std::set<std::string> speakers;
                for (const Segment& s : *separated) speakers.insert(s.speaker);
                say("[...] діаризація: " + std::to_string(speakers.size()) + " співрозмовник(ів), " +
                    std::to_string(separated->size()) + " реплік");
              }
            } catch (const std::exception& e) {
              say(std::string("[!] діаризація не вдалась (") + e.what() + "), відкочуюсь на Groq");
              // The error may have come after the result was stored, so it is cleared to make sure
              // the fallback runs.
              separated.reset();
            }
          }
          // A result that is present but empty is accepted as no speech; only an absent one goes
          // to the ordinary recogniser, which reuses the same upload file.
          if (separated) {
            system_segments = std::move(*separated);
          } else {
            system_segments = _transcribe_full(upload, progress, "Чистовий транскрипт: співрозмовник");
          }
        } catch (const std::exception& e) {
          system_segments.clear();
          store_error(e.what());
        }
      });
    } catch (...) {
      // A joinable thread destroyed unjoined ends the program; the first pass still uses this frame.
      mic_pass.join();
      throw;
    }
    // The segments, the error and the temporary lists may be read without a lock only after both
    // joins.
    mic_pass.join();
    system_pass.join();
    // One failed channel fails the pass even if the other succeeded: a rewrite would replace the
    // live dialogue with only one side of the talk.
    if (error) throw UserError(*error);
    // Silence from both sides is an answer the live lines beat; the recordings wait for another try.
    if (mic_segments.empty() && system_segments.empty()) throw UserError("розпізнавання не повернуло жодного сегмента");

    say("[...] mic=" + std::to_string(mic_segments.size()) +
        " сегментів, system=" + std::to_string(system_segments.size()) + ", видаляю луна-дублі...");
    const std::size_t before = mic_segments.size();
    // Done only now because it needs both channels complete.
    mic_segments = _dedupe_echo(mic_segments, system_segments);
    say("[...] після дедуплікації: mic=" + std::to_string(mic_segments.size()) + " (було " + std::to_string(before) +
        ")");

    // The rewrite's note points the user to the live version: it must exist before the rewrite.
    const TranscriptFiles files = transcript_files_for(job_.transcript_path);
    std::error_code draft_error;
    // An existing draft is left alone: on a second run the transcript may already be the rewritten
    // one, and saving it would overwrite the live version.
    if (!fs::is_regular_file(files.draft, draft_error)) save_transcript_draft(files);
    // Read after the long transcription and not before, so notes or a summary added in the
    // meantime are carried over.
    const std::string live = read_transcript_file(job_.transcript_path);
    replace_transcript_file(job_.transcript_path, rewritten_transcript(live, mic_segments, system_segments,
                                                                       job_.mic_label, job_.system_label));
    remove_temporary();
    // Last, once the new transcript is in place: an error in any step above leaves the recordings
    // for another try.
    discard_recordings();
    outcome.result = FullPassOutcome::Result::rewritten;
    return outcome;
  } catch (const std::exception& e) {
    say(std::string("[!] post-process не вдався: ") + e.what());
    outcome.error = e.what();
  } catch (...) {
    say("[!] post-process не вдався: невідома помилка");
    outcome.error = "невідома помилка";
  }
  // Only the upload copies go; the recordings stay.
  remove_temporary();
  outcome.result = FullPassOutcome::Result::failed;
  return outcome;
}

}  // namespace dorlix
