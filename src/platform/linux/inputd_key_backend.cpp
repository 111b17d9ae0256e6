#include "platform/linux/inputd_client.h"

#include "core/log.h"
#include "inputd/protocol.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorlix {
namespace {

class InputdKeyBackend final : public KeyBackend {
 public:
  explicit InputdKeyBackend(std::shared_ptr<InputdClient> client) : client_(std::move(client)) {}
  std::string name() const override { return std::string(INPUTD_BACKEND); }

  bool send(KeyChord chord) override {
    std::string_view what;
    switch (chord) {
      case KeyChord::ctrl_v: what = inputd::SEND_PASTE; break;
      case KeyChord::ctrl_shift_v: what = inputd::SEND_TERMINAL_PASTE; break;
      case KeyChord::enter: what = inputd::SEND_ENTER; break;
      default: return false;
    }
    if (!inputd_connect(*client_)) return false;
    if (!client_->uinput()) {
      logger(LOG_REC)->info("{}: started without its virtual keyboard", INPUTD_BACKEND);
      return false;
    }
    const std::string line = std::string(inputd::CMD_SEND) + " " + std::string(what);
    const std::optional<std::string> answer = client_->request(line);
    if (answer && *answer == inputd::ANSWER_OK) return true;
    logger(LOG_REC)->warn("{}: {} not sent: {}", INPUTD_BACKEND, what, answer ? *answer : "no answer");
    return false;
  }

 private:
  std::shared_ptr<InputdClient> client_;
};

}  // namespace

std::unique_ptr<KeyBackend> make_inputd_key_backend(std::shared_ptr<InputdClient> client) {
  return std::make_unique<InputdKeyBackend>(std::move(client));
}

}  // namespace dorlix
