/*
 * Both functions change a clean-up setting by the same steps: write the value to the config in
 * memory, log it, try to save, then report through the status display if there is one. The write
 * comes before the save and standard exceptions are caught, so the new value holds in this Config
 * even when saving fails.
 */
#include "text/cleanup_settings.h"

#include "core/config.h"
#include "core/log.h"
#include "core/status.h"
#include "text/cleanup_prompts.h"

namespace dorlix {

void set_cleanup_prompt(Config& cfg, StatusDisplay* status, const std::string& style_id) {
  cfg.set("cleanup_prompt_id", style_id);
  // An id that the list does not contain is still stored, and the id itself then serves as the
  // label.
  std::string label = style_id;
  for (const auto& entry : list_cleanup_prompts(cfg)) {
    if (entry.id == style_id) {
      label = entry.name;
      break;
    }
  }
  logger(LOG_MAIN)->info("стиль тексту -> {} ({})", style_id, label);
  try {
    cfg.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("не зміг зберегти вибір стилю: {}", e.what());
  }
  if (!status) return;
  if (!cfg.get_bool("cleanup", false)) {
    status->set_status("done", "Стиль: " + label + " — увімкни постобробку, щоб діяв", 3000);
  } else {
    status->set_status("done", "✨ Стиль: " + label, 2000);
  }
}

bool toggle_cleanup(Config& cfg, StatusDisplay* status) {
  const bool enabled = !cfg.get_bool("cleanup", false);
  cfg.set("cleanup", enabled);
  logger(LOG_MAIN)->info("постобробка -> {}", enabled);
  try {
    cfg.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("не зміг зберегти прапор постобробки: {}", e.what());
  }
  if (status) status->set_status("done", enabled ? "✨ Постобробка увімкнена" : "Постобробка вимкнена", 2000);
  return enabled;
}

}  // namespace dorlix
