// WAV bytes as the dictation path meets them: parsing, silence trimming, splitting and padding.
#include "audio/split.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "core/config.h"
#include "fuzz_checks.h"

#include <algorithm>
#include <cmath>
#include <optional>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

// Runs one input through parsing, trimming, splitting and padding, and checks each result against
// the audio that parse_wav found in it. The parsed view is shared by the later checks and stays
// empty when parsing fails, which is how they know what to expect of a broken file. Audio the
// program rewrites is parsed again, so its header is tested along with its samples. Views point
// into the buffers they were parsed from, so those must outlive them.
bool inside(std::string_view part, std::string_view whole) {
  // Compares addresses, not contents: an equal copy held elsewhere doesn't count as inside.
  const auto* first = whole.data();
  const auto* last = whole.data() + whole.size();
  return part.data() >= first && part.data() + part.size() <= last;
}

// What the program writes and sends: one channel of 16-bit samples.
bool mono16(const WavInfo& info) { return info.channels == 1 && info.sample_width == 2; }

// A WAV the program produced from `input`: same rate, one channel of 16-bit samples.
std::string_view pcm_of_output(std::string_view out, const WavInfo& input) {
  const WavView parsed = parse_wav(out);
  FUZZ_CHECK(mono16(parsed.info));
  FUZZ_CHECK(parsed.info.rate == input.rate);
  return parsed.pcm;
}

void check_parse(std::string_view wav, const WavView& view) {
  FUZZ_CHECK(inside(view.pcm, wav));
  FUZZ_CHECK(view.info.channels >= 1 && view.info.sample_width >= 1 && view.info.rate >= 0);
  // One frame holds a sample for each channel, so 16-bit stereo takes 2 * 2 = 4 bytes and 100
  // frames must give exactly 400. A partial frame at the end of the data may not show up in pcm.
  const std::size_t frame_bytes = static_cast<std::size_t>(view.info.channels) * view.info.sample_width;
  FUZZ_CHECK(view.pcm.size() == view.info.frames * frame_bytes);
  if (mono16(view.info)) {
    // What write_wav produces must read back as the same audio.
    const std::string again = write_wav(view.pcm, view.info.rate);
    const WavView reread = parse_wav(again);
    FUZZ_CHECK(reread.pcm == view.pcm && reread.info.rate == view.info.rate && reread.info.frames == view.info.frames);
  }
}

void check_trim(std::string_view wav, const std::optional<WavView>& view) {
  static const Config defaults;
  TrimResult trimmed;
  FUZZ_CHECK(!throws_only<>([&] { trimmed = _trim_silence_wav(wav, defaults); }));
  if (!trimmed.had_speech) {
    FUZZ_CHECK(trimmed.audio.empty());
    // Only audio that could be analysed may be called silent. Input that doesn't parse, or isn't
    // 16-bit mono, has to report speech and come back unchanged.
    FUZZ_CHECK(view && mono16(view->info) && view->info.rate > 0);
    return;
  }
  if (trimmed.audio == wav) return;  // passed unchanged
  FUZZ_CHECK(view && mono16(view->info));
  const std::string_view in = view->pcm;
  const std::string_view out = pcm_of_output(trimmed.audio, view->info);
  FUZZ_CHECK(!out.empty() && out.size() <= in.size());
  if (out.size() == in.size()) {
    FUZZ_CHECK(out == in);
    return;
  }
  // Without pause collapsing the kept audio is one stretch of whole 20 ms frames of the input.
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(std::max(1, static_cast<int>(0.02 * view->info.rate)));
  // At 16000 Hz a frame is 320 samples, or 640 bytes. At 40 Hz, 0.02 * 40 truncates to 0, and the
  // max raises it to one sample, which also keeps the search below from stepping by zero.
  FUZZ_CHECK(out.size() % frame_bytes == 0);
  bool found = false;
  // Steps by whole frames, so a stretch that was cut out at any other offset is normally not found
  // and fails the check.
  for (std::size_t at = 0; !found && at + out.size() <= in.size(); at += frame_bytes) {
    found = in.compare(at, out.size(), out) == 0;
  }
  FUZZ_CHECK(found);
}

void check_split(std::string_view wav, const std::optional<WavView>& view) {
  std::vector<std::string> pieces;
  if (throws_only<WavError>([&] { pieces = _split_wav_smart(wav); })) {
    // With the check after this block, splitting must throw exactly when parse_wav does.
    FUZZ_CHECK(!view);
    return;
  }
  FUZZ_CHECK(view);
  const WavInfo& info = view->info;
  // The rate is tested first because a header may give 0, which would spoil the division.
  const bool long_enough = info.rate > 0 && static_cast<double>(info.frames) / info.rate > CHUNK_THRESHOLD_SECONDS;
  if (!long_enough || !mono16(info)) {
    FUZZ_CHECK(pieces.size() == 1 && pieces[0] == wav);
    return;
  }
  FUZZ_CHECK(pieces.size() >= 2);
  const auto samples = [&](double seconds) { return static_cast<std::size_t>(seconds * info.rate); };
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view pcm = pcm_of_output(pieces[i], info);
    const std::size_t count = pcm.size() / 2;
    if (i + 1 < pieces.size()) {
      // Only pieces before the last have a minimum length; the last may be a single sample, or run
      // past the target by the tail allowance.
      FUZZ_CHECK(count >= samples(CHUNK_MIN_SECONDS));
      FUZZ_CHECK(count <= samples(CHUNK_TARGET_SECONDS) + samples(CHUNK_SEARCH_WINDOW));
    } else {
      FUZZ_CHECK(count >= 1 && count <= samples(CHUNK_TARGET_SECONDS) + samples(CHUNK_TAIL_SECONDS));
    }
    joined.append(pcm);
  }
  // Cuts may not drop, repeat or change a sample, so the pieces joined in order give back the
  // input audio.
  FUZZ_CHECK(joined == view->pcm);
}

void check_pad(std::string_view wav, const std::optional<WavView>& view) {
  std::string padded;
  FUZZ_CHECK(!throws_only<>([&] { padded = _pad_short_wav(wav); }));
  // Restates when padding is due: 16-bit mono, a rate from 1 to PAD_MAX_RATE, and a length below
  // MIN_API_SECONDS. A changed result is accepted only under these conditions.
  const bool short_mono = view && mono16(view->info) && view->info.rate > 0 && view->info.rate <= PAD_MAX_RATE &&
                          static_cast<double>(view->info.frames) / view->info.rate < MIN_API_SECONDS;
  if (padded == wav) {
    // Only rates under 4 Hz leave a short recording nothing to add.
    FUZZ_CHECK(!short_mono || view->info.rate < 4);
    return;
  }
  FUZZ_CHECK(short_mono);
  const std::string_view out = pcm_of_output(padded, view->info);
  // Padding may only append: the recording stays as the prefix, and what follows is zero samples.
  FUZZ_CHECK(out.size() > view->pcm.size() && out.substr(0, view->pcm.size()) == view->pcm);
  FUZZ_CHECK(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(view->pcm.size()), out.end(),
                         [](char c) { return c == 0; }));
  const double target = PAD_TO_SECONDS * view->info.rate;
  // Halving the bytes gives samples; two samples of slack leave room for rounding the target to
  // whole ones.
  FUZZ_CHECK(std::fabs(static_cast<double>(out.size() / 2) - target) <= 2.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wav = as_text(data, size);
  std::optional<WavView> view;
  // If parsing throws, the assignment never happens and view stays empty for the checks below.
  if (!throws_only<WavError>([&] { view = parse_wav(wav); })) check_parse(wav, *view);
  check_trim(wav, view);
  check_split(wav, view);
  check_pad(wav, view);
  return 0;
}
