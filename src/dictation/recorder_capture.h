/*
 * Adapts the recorder to the interface the dictation cycle works with, passing each call straight
 * on to a borrowed recorder that must outlive it.
 */
#pragma once

#include "audio/recorder.h"
#include "dictation/cycle.h"

namespace dorlix {

// The dictation microphone as the cycle sees it.
class RecorderCapture : public CaptureDevice {
 public:
  explicit RecorderCapture(Recorder& recorder) : recorder_(recorder) {}
  void start(const std::optional<std::filesystem::path>& journal) override { recorder_.start(journal); }
  std::string stop() override { return recorder_.stop(); }
  void discard_journal() override { recorder_.discard_journal(); }
  int sample_rate() const override { return recorder_.sample_rate; }
  std::string to_wav(std::string_view pcm) const override { return recorder_.to_wav(pcm); }
  void abort_and_close() override {
    // Capturing ends before the stream closes. If the first call throws, the second is not made
    // and the cycle logs the error.
    recorder_.abort_capture();
    recorder_.close_stream();
  }

 private:
  Recorder& recorder_;
};

}  // namespace dorlix
