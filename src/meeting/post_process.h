#pragma once

#include "core/json.h"
#include "meeting/full_pass.h"
#include "speech/elevenlabs.h"
#include "speech/transcribe.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace dorlix {

// A stretch of one channel: seconds from the start of that channel's recording.
struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  std::string speaker;  // only for speaker-separated system segments
};

// Raw 16-bit mono samples in a file, from `offset` bytes on: a spool, or the data of a WAV file.
struct ChannelAudio {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t samples = 0;
  int rate = 0;
  double lost_seconds = 0;  // audio the capture never got into the file

  std::uint64_t bytes() const { return samples * 2; }
};

struct Downsampled {
  std::vector<std::int16_t> samples;
  int rate = 0;
};

inline constexpr int UPLOAD_RATE = 16000;
inline constexpr std::uint64_t FULL_PASS_PART_BYTES = 20971520;  // 655.36 s at 16000 Hz
inline constexpr double SPEAKER_GAP_S = 1.2;

// Linear interpolation over the whole recording, without an anti-alias filter; a rate of 16000
// or less comes back as it is.
Downsampled _downsample_16k(std::span<const std::int16_t> pcm, int rate);
// The same, streamed from a file into a WAV file in bounded pieces; returns the WAV's samples.
// Throws when a file cannot be read or written.
ChannelAudio downsample_to_wav(const ChannelAudio& in, const std::filesystem::path& wav_path);

// Words grouped into a segment per speaker turn, speakers numbered by first appearance.
std::vector<Segment> diarized_segments(const std::vector<DiarizedWord>& words);

// The microphone segments that do not merely repeat a nearby system segment (the other side heard
// through the loudspeakers); compared by characters.
std::vector<Segment> _dedupe_echo(const std::vector<Segment>& mic, const std::vector<Segment>& system,
                                  double similarity = 0.55, double overlap = 2.0);

// "07:42"; from an hour on "1:05:30", which both line patterns read back.
std::string offset_stamp(double seconds);

// The transcript rewritten from the merged dialogue, under the live file's header.
std::string rewritten_transcript(const std::string& live_text, const std::vector<Segment>& mic,
                                 const std::vector<Segment>& system, const std::string& mic_label,
                                 const std::string& system_label);

// What the pass needs of the meeting.
struct PostProcessJob {
  Json services;  // the service addresses of the configuration
  std::string api_key;
  std::string eleven_key;
  std::string model;
  std::string diarize_model;
  std::string language;  // the recognisers' language; empty for automatic
  std::optional<std::string> prompt;
  std::string mic_label;
  std::string system_label;
  std::filesystem::path transcript_path;
  std::optional<ChannelAudio> mic;  // the spools as the captures left them
  std::optional<ChannelAudio> system;
  RetryPause pause;
  std::function<void(const std::string&)> console;
  double stt_timeout_s = 180;
  double diarize_timeout_s = 300;
  // Starts the two channel passes; core's start_thread when empty.
  std::function<std::thread(std::string, std::function<void()>)> thread_starter;
};

// Re-transcription of both channels after the meeting, each with full context and, with an
// ElevenLabs key, the other speakers told apart.
class PostProcessor {
 public:
  using Progress = std::function<void(const std::string&)>;

  explicit PostProcessor(PostProcessJob job);

  // Rewrites the transcript, keeping the sections after the dialogue, and then deletes the
  // recordings. On failure the live transcript stays and so do the recordings, for another try;
  // a recording that lost audio is not transcribed at all (the live lines are more complete) and
  // goes. Never throws; the temporary files are gone afterwards.
  FullPassOutcome run(const Progress& progress);

  std::vector<Segment> _transcribe_full(const ChannelAudio& audio, const Progress& progress, const std::string& label);
  // One part, three attempts; the parsed answer.
  Json _post_stt_with_retry(const std::string& wav_header, const std::string& samples);
  // Nothing when the service found no words. Throws on a failed request.
  std::optional<std::vector<Segment>> _diarize_full(const std::filesystem::path& wav_file);

 private:
  void say(const std::string& line) const;
  // The channel at no more than 16000 Hz; a file this pass made is added to `temporary_`.
  ChannelAudio upload_audio(const ChannelAudio& audio, bool need_wav, std::vector<std::filesystem::path>& temporary);

  PostProcessJob job_;
};

// The pass over a finished meeting's kept recordings, `job` giving everything but the audio; one
// at a time per transcript. `recordings_kept` in the outcome says what is on disk afterwards.
FullPassOutcome run_kept_pass(PostProcessJob job, const PostProcessor::Progress& progress);

}  // namespace dorlix
