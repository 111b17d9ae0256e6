// Test program: one direct delivery or one queue flush on a data folder, with short pauses, so a
// test can kill it at a chosen moment and run it again.
//   webhook_probe send DATA_DIR TRANSCRIPT MEETING_ID [PAUSE_MS [TIMEOUT_S]]
//   webhook_probe flush DATA_DIR [TIMEOUT_S]
// Settings come from DATA_DIR/config.json. Window lines print as "LINE <text>", each pause as
// "PAUSE" just before it starts, toasts as "TOAST <text>", and "DONE" at the end.
#include "core/config.h"
#include "core/log.h"
#include "delivery/webhook.h"

#include <QCoreApplication>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

using namespace dorlix;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::cerr << "usage: webhook_probe send|flush DATA_DIR ...\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path data_dir = argv[2];
  setup_logging(data_dir / "dorlix.log", false);

  std::ifstream in(data_dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  Json map = Json::parse(text.str(), nullptr, false);
  Config cfg(map.is_object() ? map : Json::object());

  WebhookEnv env;
  env.cfg = &cfg;
  env.data_dir = data_dir;
  env.toast = [](const std::string& text, std::vector<ToastAction>) { std::cout << "TOAST " << text << std::endl; };
  int pause_ms = 50;
  if (mode == "send" && argc > 5) pause_ms = std::stoi(argv[5]);
  if (mode == "send" && argc > 6) env.timeout_s = std::stod(argv[6]);
  if (mode == "flush" && argc > 3) env.timeout_s = std::stod(argv[3]);
  env.sleep = [pause_ms](double) {
    std::cout << "PAUSE" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  };

  if (mode == "send" && argc > 4) {
    _send_meeting_webhook(
        env, argv[3],
        [](const std::string&, const std::string& line, const std::string&) {
          std::cout << "LINE " << line << std::endl;
        },
        argv[4]);
  } else if (mode == "flush") {
    flush_webhook_queue(env);
  } else {
    std::cerr << "usage: webhook_probe send|flush DATA_DIR ...\n";
    return 2;
  }
  flush_logs();
  std::cout << "DONE" << std::endl;
  return 0;
}
