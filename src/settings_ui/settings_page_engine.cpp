/*
 * Builds the page where a transcription engine is picked and the service keys are entered. The
 * saved engine id is checked against ENGINES, bound as the page's starting value, and then used to
 * mark one radio button among the cards made from that same list. Later choices travel through
 * set_bound under the key "engine", while the text fields below the cards get the same treatment
 * inside _field.
 */
#include "settings_ui/settings_window.h"

#include "cloud/account.h"
#include "core/config.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"
#include "speech/engines.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_engine() {
  _title("Рушій транскрипції",
         "Обидва говорять однаковим протоколом — перемикання миттєве, нічого переналаштовувати не треба. "
         "Застосується після перезапуску.");
  std::string chosen = host_.shell_config().get_string("engine", DEFAULT_ENGINE);
  bool known = false;
  // An id that matches no entry would leave all the radio buttons unchecked, so it is replaced by
  // DEFAULT_ENGINE before it is bound.
  for (const auto& engine : ENGINES) known = known || engine.id == chosen;
  if (!known) chosen = DEFAULT_ENGINE;
  bind("engine", BoundValue::Kind::str, chosen);
  // Each radio button sits in a card of its own, and Qt's automatic exclusivity works only among
  // siblings. The group is what makes picking one engine clear the previous one.
  auto* group = new QButtonGroup(content_);
  for (const auto& engine : ENGINES) {
    auto* box = card();
    auto* layout = new QVBoxLayout(box);
    auto* top = new QHBoxLayout();
    auto* radio = new QRadioButton(qs(engine.name));
    radio->setFont(ui_font(13, QFont::Bold));
    // Checked before toggled is connected, so filling the page is not taken for a choice by the
    // user.
    radio->setChecked(engine.id == chosen);
    group->addButton(radio);
    const std::string id = engine.id;
    connect(radio, &QRadioButton::toggled, this, [this, id](bool on) {
      // A switch fires toggled twice, off for the old button and on for the new one; only the
      // second carries the id to keep.
      if (on) set_bound("engine", id);
    });
    controls_["engine:" + id] = radio;
    top->addWidget(radio);
    top->addStretch(1);
    // Both texts stay empty for an id without a branch below. Such an engine still gets its card,
    // name and model line, only without price and description.
    QString price, description;
    if (id == "groq") {
      price = "~$0.04 / година аудіо";
      description = "Дешевий, добре знає українську. Безкоштовний ліміт близько 2 годин на добу.";
    } else if (id == "avalon") {
      price = "$0.39 / година аудіо";
      description =
          "Модель Aqua Voice. Помітно точніша на технічній лексиці й коді (97% проти 65% на їхньому тесті), але "
          "вдесятеро дорожча. Ключ ідемпотентності — повтор не тарифікується вдруге.";
    }
    if (!price.isEmpty()) top->addWidget(label(price, 12, QFont::Normal, "warn"));
    layout->addLayout(top);
    QLabel* model = label("модель: " + qs(engine.model), 11, QFont::Normal, "muted");
    model->setFont(mono_font(11));
    layout->addWidget(model);
    if (!description.isEmpty()) {
      QLabel* d = label(description, 11, QFont::Normal, "muted");
      d->setWordWrap(true);
      layout->addWidget(d);
    }
    body_->addWidget(box);
  }
  body_->addSpacing(10);
  _field("groq_api_key", "Ключ Groq", GROQ_CONSOLE_KEYS_URL);
  _field("avalon_api_key", "Ключ Avalon", "https://aquavoice.com → API");
  _field("stt_model", "Модель Groq", "whisper-large-v3 / -turbo (швидша)");
  _field("elevenlabs_api_key", "Ключ ElevenLabs",
         "https://elevenlabs.io → API Keys. Вмикає імена спікерів (Співрозмовник 1/2/3) у зустрічах. ~$0.40/год");
  _field("deepgram_api_key", "Ключ Deepgram",
         "https://console.deepgram.com → API Keys. Вмикає живий транскрипт зустрічей: слова зʼявляються одразу і "
         "коригуються. $200 стартового кредиту, далі ~$0.46/год. Застосується з наступної зустрічі.");
  _note("Якщо для обраного рушія нема ключа — застосунок тихо працюватиме на Groq, щоб диктування не зупинялось. "
        "Ключ ElevenLabs — окремо і лише для зустрічей: без нього співрозмовники підписуються одним словом «Зустріч».");
}

}  // namespace dorlix
