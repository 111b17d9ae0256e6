#include "app/controller.h"

#include "core/log.h"
#include "core/paths.h"

#include <QString>

#include <cstdlib>

namespace dorlix {
namespace {
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }
}  // namespace

std::string resolve_groq_key(const Config& cfg, const std::string& api_key) {
  std::string key = trimmed(cfg.get_string("groq_api_key"));
  if (key.empty()) {
    if (auto env = process_env("GROQ_API_KEY")) key = trimmed(*env);
  }
  return key.empty() ? api_key : key;
}

Dorlix::Dorlix(Config& config, std::string key, StatusDisplay* overlay)
    : cfg(config),
      api_key(std::move(key)),
      groq_key(resolve_groq_key(config, api_key)),
      _double_tap_window_ms(static_cast<int>(config.get_int("double_tap_window_ms", 400))),
      _short_tap_max_ms(static_cast<int>(config.get_int("short_tap_max_ms", 300))),
      overlay_(overlay) {}

void Dorlix::_set_status(const std::string& kind, const std::string& text, int auto_hide_ms) {
  if (overlay_) overlay_->set_status(kind, text, auto_hide_ms);
}

void Dorlix::_hide_status() {
  if (overlay_) overlay_->hide_status();
}

void Dorlix::open_settings() {
  if (!overlay_) {
    logger(LOG_MAIN)->warn("settings window needs overlay window");
    return;
  }
  logger(LOG_MAIN)->info("settings window is not available in this version yet");
}

void Dorlix::open_dictation_history() {
  if (!overlay_) {
    logger(LOG_MAIN)->warn("dictation history needs overlay window");
    return;
  }
  logger(LOG_MAIN)->info("dictation history is not available in this version yet");
}

void Dorlix::open_archive_chat() {
  if (!overlay_) {
    logger(LOG_MAIN)->warn("archive chat needs overlay window");
    return;
  }
  logger(LOG_MAIN)->info("archive chat is not available in this version yet");
}

void Dorlix::toggle_meeting() { logger(LOG_MTG)->info("meetings are not available in this version yet"); }

void Dorlix::request_quit() {
  // A running meeting is stopped here once meetings exist; nothing else is waited for.
  logger(LOG_MAIN)->info("request_quit");
  flush_logs();
  std::_Exit(0);
}

}  // namespace dorlix
