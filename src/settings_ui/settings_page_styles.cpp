/*
 * Builds the page that turns AI clean-up on and picks its prompt, with a read-only preview of the
 * text. A click on a style first passes its id to set_bound and then refreshes the preview, which
 * is worked out on a temporary copy of the configuration.
 */
#include "settings_ui/settings_window.h"

#include "core/config.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "text/cleanup_prompts.h"

#include <QButtonGroup>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_styles() {
  _title("Стилі тексту", "Як AI оформлює продиктований текст. Діє лише коли постобробка увімкнена.");
  _toggle("cleanup", "Постобробка через AI увімкнена", "додає 1-3с на відповідь моделі");
  Config& cfg = host_.shell_config();
  const auto styles = list_cleanup_prompts(cfg);
  std::string chosen = cfg.get_string("cleanup_prompt_id", DEFAULT_PROMPT_ID);
  bind("cleanup_prompt_id", BoundValue::Kind::str, chosen);
  auto* panel = card();
  auto* layout = new QVBoxLayout(panel);
  auto* group = new QButtonGroup(content_);
  auto* preview = new QPlainTextEdit();
  preview->setReadOnly(true);
  preview->setFixedHeight(190);
  // get_cleanup_prompt reads the chosen id from the configuration it is given. Setting the id on a
  // copy shows the prompt without touching the live choice.
  const auto show_prompt = [&cfg, preview](const std::string& id) {
    Config copy(cfg.snapshot());
    copy.set("cleanup_prompt_id", id);
    preview->setPlainText(qs(get_cleanup_prompt(copy)));
  };
  for (const auto& style : styles) {
    auto* radio = new QRadioButton(qs(style.name));
    // If the saved id matches no style, no button is checked; the id stays bound as it was.
    radio->setChecked(style.id == chosen);
    group->addButton(radio);
    const std::string id = style.id;
    connect(radio, &QRadioButton::toggled, this, [this, id, show_prompt](bool on) {
      if (!on) return;
      set_bound("cleanup_prompt_id", id);
      show_prompt(id);
    });
    controls_["cleanup_prompt_id:" + id] = radio;
    layout->addWidget(radio);
  }
  body_->addWidget(panel);
  body_->addWidget(label("Текст промту:"));
  // The initial check happened before toggled was connected, so the first preview has to be filled
  // in by hand.
  show_prompt(chosen);
  controls_["prompt_preview"] = preview;
  body_->addWidget(preview);
  _note("Свої стилі додаються в config.json → cleanup_prompts");
}

}  // namespace dorlix
