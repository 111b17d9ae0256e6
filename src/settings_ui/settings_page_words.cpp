/*
 * Builds the two word pages, each a text area with one entry per line, filled from the
 * configuration. The areas are remembered in words_area_ and replacements_area_, and save() parses
 * their text back while the page exists. The match threshold takes the other path: it is bound in
 * vars_ and follows its slider.
 */
#include "settings_ui/settings_window.h"

#include "core/config.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>

#include <cmath>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_dict() {
  _title("Словник власних назв",
         "Whisper почув схоже — застосунок виправить на правильне. Працює через транслітерацію: «нувел» → NUVEL. По "
         "одному запису на рядок.");
  QStringList lines;
  const Json words = host_.shell_config().get("custom_words");
  // A missing or malformed list gives an empty area instead of an exception, since
  // get<std::string>() throws on other types.
  if (words.is_array())
    for (const auto& w : words)
      if (w.is_string()) lines << qs(w.get<std::string>());
  auto* area = new QPlainTextEdit(lines.join('\n'));
  area->setFixedHeight(260);
  area->setFont(ui_font(12));
  words_area_ = area;
  controls_["custom_words"] = area;
  body_->addWidget(area);
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  layout->addWidget(label("Строгість збігу"));
  auto* slider = new QSlider(Qt::Horizontal);
  // QSlider holds integers, so the threshold is kept in hundredths: 5 to 40 stands for 0.05 to
  // 0.40.
  slider->setRange(5, 40);
  const double threshold = host_.shell_config().get_number("word_correction_threshold", 0.22);
  // Rounding matters here: 0.29 * 100 is slightly below 29 in floating point, and a plain cast
  // would give 28.
  slider->setValue(static_cast<int>(std::lround(threshold * 100)));
  // The exact value is bound, and the slider is connected only after it was positioned. A stored
  // 0.333 shows as 33 but stays 0.333 on save unless the slider is moved. The bind is also needed
  // first because set_bound ignores unknown keys.
  bind("word_correction_threshold", BoundValue::Kind::number, threshold);
  connect(slider, &QSlider::valueChanged, this,
          [this](int v) { set_bound("word_correction_threshold", static_cast<double>(v) / 100.0); });
  controls_["word_correction_threshold"] = slider;
  layout->addWidget(slider, 1);
  layout->addWidget(label("менше = строгіше", 10, QFont::Normal, "muted"));
  body_->addWidget(row);
}

void SettingsWindow::build_repl() {
  _title("Буквальні заміни",
         "Точна заміна по цілому слову — для випадків, які словник не бере. Формат: «що знайти = на що замінити», по "
         "одному на рядок. Довше слово, що містить шукане, лишається як є.");
  QStringList lines;
  const Json map = host_.shell_config().get("replacements");
  // Pairs are written as "key = value", the form parse_replacements reads back. A value that is
  // not a string is shown as its JSON text, so a number 5 appears as 5 and is saved as the string
  // "5".
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it)
      lines << qs(it.key()) + " = " +
                   (it.value().is_string() ? qs(it.value().get<std::string>()) : qs(it.value().dump()));
  auto* area = new QPlainTextEdit(lines.join('\n'));
  area->setFixedHeight(280);
  area->setFont(ui_font(12));
  replacements_area_ = area;
  controls_["replacements"] = area;
  body_->addWidget(area);
  _note("Приклад:   грок = Groq");
}

}  // namespace dorlix
