/*
 * Opens the microphone through the sound server, falls back to PortAudio when that server is
 * unavailable, and reports a SoundServerError as an AudioDeviceError instead of falling back.
 */
#include "audio/input_stream.h"
#include "core/log.h"
#include "platform/sound_server.h"

namespace dorlix {
namespace {

class ServerInput final : public InputStream {
 public:
  explicit ServerInput(std::unique_ptr<ServerCapture> capture) : capture_(std::move(capture)) {}
  ~ServerInput() override { capture_->close(); }
  void close() override { capture_->close(); }
  bool failed() const override { return capture_->failed(); }

 private:
  std::unique_ptr<ServerCapture> capture_;
};

}  // namespace

std::unique_ptr<InputStream> open_default_input(int sample_rate, BlockCallback on_block) {
  CaptureOptions options;
  options.sample_rate = sample_rate;
  options.channels = 1;
  // 20 ms of frames: 16000 Hz gives 16000 * 20 / 1000 = 320.
  options.block_frames = mic_block_frames(sample_rate);
  options.stream_name = "Мікрофон";
  options.thread_name = "mic-audio";
  try {
    // on_block is passed without std::move because the PortAudio fallback still needs it when this
    // call throws.
    return std::make_unique<ServerInput>(open_server_capture(options, on_block));
  } catch (const SoundServerUnavailable& e) {
    logger(LOG_REC)->info("звуковий сервер недоступний ({}), мікрофон через PortAudio", e.what());
  } catch (const SoundServerError& e) {
    throw AudioDeviceError(std::string("Не вдалося відкрити мікрофон: ") + e.what());
  }
  return open_portaudio_input(sample_rate, std::move(on_block));
}

}  // namespace dorlix
