/*
 * Binds the meeting's two captures to real devices and rescues recordings of an interrupted
 * meeting. The factory holds only two lambdas, so no capture exists until the meeting calls one.
 */
#include "meeting/captures.h"

#include "audio/journal.h"
#include "core/console.h"
#include "core/log.h"
#include "meeting/mic_capture.h"
#include "meeting/system_capture.h"

#include <cmath>

namespace dorlix {

CaptureFactory default_capture_factory() {
  CaptureFactory factory;
  factory.make_mic = [](AudioSink& sink, int sample_rate, MicNotices notices, std::filesystem::path spool) {
    // open_default_input is handed over uncalled, leaving the capture to decide when to open the
    // microphone.
    return std::unique_ptr<MeetingCapture>(
        std::make_unique<MicCapture>(sink, sample_rate, std::move(spool), open_default_input, std::move(notices)));
  };
  factory.make_system = [](AudioSink& sink, CaptureNotice on_warning, CaptureNotice on_device_change,
                           std::filesystem::path spool) {
    // make_system_audio() runs on each call of this lambda, so an exception from it reaches
    // whoever asked for the capture.
    return std::unique_ptr<MeetingCapture>(std::make_unique<SystemCapture>(
        sink, std::move(on_warning), std::move(on_device_change), std::move(spool), make_system_audio()));
  };
  return factory;
}

std::vector<std::filesystem::path> recover_meeting_spools(const std::filesystem::path& transcripts_dir) {
  // Declared outside the try block so that files already listed are still returned when a later
  // one throws.
  std::vector<std::filesystem::path> wavs;
  try {
    for (const RecoveredRecording& r : recover_orphan_recordings(transcripts_dir)) {
      // Rounded for the two messages only: 12.5 s is reported as 13.
      const auto seconds = std::llround(r.seconds);
      console_line("[+] Відновлено запис перерваної зустрічі: " + r.wav_path.filename().string() + " (" +
                   std::to_string(seconds) + " с)");
      logger(LOG_MTG)->info("відновлено запис зустрічі {} ({} с)", r.wav_path.string(), seconds);
      wavs.push_back(r.wav_path);
    }
  } catch (const std::exception& e) {
    logger(LOG_MTG)->error("recover meeting spools failed: {}", e.what());
  }
  return wavs;
}

}  // namespace dorlix
