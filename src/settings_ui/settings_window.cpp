#include "settings_ui/settings_window.h"

#include "cloud/account.h"
#include "cloud_ui/email_dialog.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/threads.h"
#include "history/dictation_store.h"
#include "history/stats.h"
#include "platform/clipboard.h"
#include "platform/desktop_backends.h"
#include "platform/inputd_keys.h"
#include "platform/shell_open.h"
#include "settings_ui/hotkey_edit.h"
#include "shell/shell_host.h"
#include "shell/theme.h"
#include "shell/toast.h"
#include "settings_ui/word_chart.h"
#include "speech/cloud_client.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "speech/http_client.h"
#include "text/cleanup_prompts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

namespace dorlix {
namespace {

constexpr int FLASH_MS = 4000;


struct Section {
  const char* key;
  const char* menu;
  const char* title;
};
const Section SECTIONS[] = {
    {"general", "⚙️  Загальні", "Загальні"},         {"engine", "🧠  Рушій", "Рушій транскрипції"},
    {"dict", "📖  Словник", "Словник власних назв"}, {"repl", "🔁  Заміни", "Буквальні заміни"},
    {"styles", "✨  Стилі тексту", "Стилі тексту"},  {"history", "📜  Історія", "Історія диктувань"},
    {"cloud", "☁️  Хмара", "Хмара"},                 {"stats", "📊  Статистика", "Статистика"},
    {"about", "ℹ️  Про програму", "Dorlix"},
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Qt's own password character differs between styles; the masked keys show "•".
class BulletStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

QString value_text(const Json& value) {
  if (value.is_string()) return qs(value.get<std::string>());
  if (value.is_null()) return {};
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::floor(d) == d && std::abs(d) < 1e15) return QString::number(static_cast<long long>(d));
  }
  return qs(value.dump());
}

QString grouped(long long n) {
  QString digits = QString::number(n < 0 ? -n : n);
  for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ' ');
  return n < 0 ? "-" + digits : digits;
}

QFrame* card(QWidget* parent = nullptr) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("card");
  frame->setStyleSheet(QString("QFrame#card { background: %1; border-radius: 10px; }").arg(ui_css("panel")));
  return frame;
}

QLabel* label(const QString& text, int size = 12, QFont::Weight weight = QFont::Normal, const char* fg = "text") {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(ui_font(size, weight));
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(fg)));
  return l;
}

}  // namespace

SettingsWindow::SettingsWindow(QWidget* root, ShellHost& host) : QWidget(root, Qt::Window), host_(host) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Dorlix · Налаштування");
  resize(960, 700);
  setMinimumSize(860, 600);
  setAutoFillBackground(true);
  setStyleSheet(QString("SettingsWindow { background: %1; }").arg(ui_css("bg")));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* middle = new QHBoxLayout();
  middle->setSpacing(0);
  outer->addLayout(middle, 1);

  auto* side = new QFrame();
  side->setFixedWidth(224);
  side->setStyleSheet(QString("background: %1;").arg(ui_css("panel")));
  auto* side_layout = new QVBoxLayout(side);
  side_layout->setContentsMargins(12, 18, 12, 12);
  side_layout->addWidget(label("Dorlix", 20, QFont::Bold, "accent"));
  side_layout->addWidget(label("налаштування", 11, QFont::Normal, "muted"));
  side_layout->addSpacing(12);
  for (const auto& section : SECTIONS) {
    auto* item = new QPushButton(section.menu);
    item->setFixedHeight(38);
    item->setFont(ui_font(12));
    const std::string key = section.key;
    connect(item, &QPushButton::clicked, this, [this, key] { show_section(key); });
    side_layout->addWidget(item);
    menu_[key] = item;
  }
  side_layout->addStretch(1);
  middle->addWidget(side);

  scroll_ = new QScrollArea();
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  middle->addWidget(scroll_, 1);

  auto* bottom = new QFrame();
  bottom->setFixedHeight(62);
  bottom->setStyleSheet(QString("background: %1;").arg(ui_css("panel")));
  auto* bottom_layout = new QHBoxLayout(bottom);
  bottom_layout->setContentsMargins(18, 0, 18, 0);
  flash_ = label("", 12);
  bottom_layout->addWidget(flash_, 1);
  _btn(bottom, "Закрити", [this] { close(); });
  _btn(bottom, "💾  Зберегти", [this] { save(); }, true);
  outer->addWidget(bottom);

  show_section("general");
}

QPushButton* SettingsWindow::_btn(QWidget* parent, const QString& text, std::function<void()> command, bool accent,
                                  bool danger) {
  auto* button = new QPushButton(text, parent);
  button->setFont(ui_font(12, accent ? QFont::Bold : QFont::Normal));
  button->setCursor(Qt::PointingHandCursor);
  const QString fill = accent ? ui_css("accent") : danger ? ui_css("danger") : ui_css("panel2");
  const QString fg = accent ? ui_css("on_accent") : danger ? QString("#ffffff") : ui_css("text");
  const QString hover = accent ? ui_css("accent_h") : danger ? ui_css("danger_h") : ui_css("border");
  button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                "padding: 7px 14px; } QPushButton:hover { background: %3; }")
                            .arg(fill, fg, hover));
  connect(button, &QPushButton::clicked, this, [command = std::move(command)] {
    if (command) command();
  });
  if (parent && parent->layout()) parent->layout()->addWidget(button);
  return button;
}

QLabel* SettingsWindow::_note(const QString& text) {
  QLabel* note = label(text, 11, QFont::Normal, "muted");
  note->setWordWrap(true);
  note->setMaximumWidth(640);
  body_->addWidget(note);
  return note;
}

void SettingsWindow::_title(const QString& text, const QString& sub) {
  body_->addWidget(label(text, 20, QFont::Bold));
  if (!sub.isEmpty()) {
    QLabel* subtitle = label(sub, 11, QFont::Normal, "muted");
    subtitle->setWordWrap(true);
    subtitle->setMaximumWidth(620);
    body_->addWidget(subtitle);
  }
  body_->addSpacing(8);
}

void SettingsWindow::bind(const std::string& key, BoundValue::Kind kind, Json value) {
  for (auto& [name, bound] : vars_) {
    if (name == key) {
      bound = {kind, std::move(value)};
      return;
    }
  }
  vars_.emplace_back(key, BoundValue{kind, std::move(value)});
}

void SettingsWindow::set_bound(const std::string& key, Json value) {
  for (auto& [name, bound] : vars_) {
    if (name == key) bound.value = std::move(value);
  }
}

QWidget* SettingsWindow::control(const std::string& key) const {
  auto it = controls_.find(key);
  return it == controls_.end() ? nullptr : it->second.data();
}

QPushButton* SettingsWindow::button(const QString& text) const {
  for (auto* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QString SettingsWindow::field_text(const std::string& key) const {
  if (auto* edit = qobject_cast<QLineEdit*>(control(key))) return edit->text();
  return {};
}

QWidget* SettingsWindow::_field(const std::string& key, const QString& text, const QString& hint, int width) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  QLabel* name = label(text);
  name->setFixedWidth(195);
  layout->addWidget(name);
  const Json value = host_.shell_config().get(key);
  bind(key, BoundValue::Kind::str, Json(value_text(value).toStdString()));
  auto* edit = new QLineEdit(value_text(value));
  edit->setFixedWidth(std::max(180, 8 * width));
  edit->setFont(ui_font(12));
  connect(edit, &QLineEdit::textChanged, this, [this, key](const QString& t) { set_bound(key, t.toStdString()); });
  layout->addWidget(edit);
  if (std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end()) {
    static BulletStyle* bullets = new BulletStyle();
    edit->setStyle(bullets);
    edit->setEchoMode(QLineEdit::Password);
    auto* show_key = new QCheckBox("Показати ключ");
    connect(show_key, &QCheckBox::toggled, edit,
            [edit](bool on) { edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    layout->addWidget(show_key);
  }
  if (!hint.isEmpty()) {
    QLabel* h = label(hint, 10, QFont::Normal, "muted");
    h->setWordWrap(true);
    h->setMaximumWidth(270);
    layout->addWidget(h, 1);
  } else {
    layout->addStretch(1);
  }
  controls_[key] = edit;
  body_->addWidget(row);
  return row;
}

QWidget* SettingsWindow::_hotkey_field(const std::string& key, const QString& text, const QString& hint) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  QLabel* name = label(text);
  name->setFixedWidth(195);
  layout->addWidget(name);
  QLabel* note = label("", 10, QFont::Normal, "muted");
  auto* edit = new HotkeyEdit(hint, [note](const QString& t) { note->setText(t); });
  edit->setFixedWidth(210);
  edit->setFont(mono_font(12));
  const QString value = value_text(host_.shell_config().get(key));
  edit->setText(value);
  bind(key, BoundValue::Kind::str, value.toStdString());
  connect(edit, &QLineEdit::textChanged, this, [this, key](const QString& t) { set_bound(key, t.toStdString()); });
  note->setText(edit->resting_note());
  layout->addWidget(edit);
  layout->addWidget(note, 1);
  controls_[key] = edit;
  body_->addWidget(row);
  return row;
}

QWidget* SettingsWindow::_toggle(const std::string& key, const QString& text, const QString& hint) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  auto* box = new QCheckBox(text);
  box->setFont(ui_font(12));
  const bool on = host_.shell_config().get_bool(key, false);
  box->setChecked(on);
  bind(key, BoundValue::Kind::boolean, on);
  connect(box, &QCheckBox::toggled, this, [this, key](bool v) { set_bound(key, v); });
  layout->addWidget(box);
  if (!hint.isEmpty()) {
    QLabel* h = label(hint, 10, QFont::Normal, "muted");
    h->setWordWrap(true);
    h->setMaximumWidth(300);
    layout->addWidget(h, 1);
  } else {
    layout->addStretch(1);
  }
  controls_[key] = box;
  body_->addWidget(row);
  return row;
}

void SettingsWindow::show_section(const std::string& key) {
  section_ = key;
  for (auto& [name, item] : menu_) {
    const bool active = name == key;
    item->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                "text-align: left; padding-left: 12px; }")
                            .arg(active ? ui_css("panel2") : "transparent", active ? ui_css("accent") : ui_css("text")));
  }
  controls_.clear();
  if (content_) content_->deleteLater();
  content_ = new QWidget();
  // Its own fill, so the page stays dark whatever palette the application has.
  QPalette page = content_->palette();
  page.setColor(QPalette::Window, ui_color("bg"));
  content_->setPalette(page);
  content_->setAutoFillBackground(true);
  body_ = new QVBoxLayout(content_);
  body_->setContentsMargins(22, 18, 14, 18);
  body_->setSpacing(6);
  if (key == "general") build_general();
  else if (key == "engine") build_engine();
  else if (key == "dict") build_dict();
  else if (key == "repl") build_repl();
  else if (key == "styles") build_styles();
  else if (key == "history") build_history();
  else if (key == "cloud") build_cloud();
  else if (key == "stats") build_stats();
  else build_about();
  body_->addStretch(1);
  scroll_->setWidget(content_);
}

void SettingsWindow::build_general() {
  _title("Загальні", "Клавіші: клікни в поле і натисни потрібні — вони запишуться самі. Застосуються після перезапуску.");
  _hotkey_field("hotkey", "Диктувати (утримувати)", "клікни і натисни клавішу");
  _hotkey_field("toggle_hotkey", "Запис без утримання", "тап — старт, тап — стоп");
  _hotkey_field("cancel_hotkey", "Скасувати запис", "порожньо = вимкнути");
  _hotkey_field("meeting_hotkey", "Зустріч: старт/стоп", "тап — почати запис зустрічі, тап — зупинити");
  _desktop_row();
  _field("language", "Мова",
         "ОДИН код: uk / ru / en / cs. Порожньо = авто, але тоді словник нижче НЕ надсилається — інакше він "
         "перетягує розпізнавання на свою мову.");
  _field("meeting_language", "Мова зустрічей", "якщо зустрічі іншою мовою, ніж диктування. Порожньо = як вище.");
  body_->addSpacing(10);
  _toggle("auto_paste", "Вставляти автоматично", "інакше — тільки в буфер обміну");
  _toggle("auto_submit", "Завжди тиснути Enter після вставки", "кожне диктування одразу відправляється");
  _toggle("send_it_enabled", "Голосова команда «відправ»",
          "скажи «відправ» / «send it» у кінці — команда вирізається з тексту, повідомлення йде");
  _field("auto_submit_key", "Клавіша відправки", "enter / ctrl+enter");
  _toggle("beep_sounds", "Звукові сигнали");
  _toggle("call_detect_enabled", "Пропонувати запис розмов",
          "Zoom/Meet/WhatsApp взяв мікрофон — плашка «Записати зустріч?». Нічого не пишеться без твого кліку. Після "
          "перезапуску.");
  _toggle("always_on_microphone", "Тримати мікрофон відкритим", "миттєвий старт запису; закривається після простою");
  _toggle("remove_fillers", "Прибирати «еее», «ммм»");
  _toggle("collapse_stutters", "Склеювати заїкання");
  _toggle("autostart", "Запускати разом із системою");
  body_->addSpacing(10);
  _field("webhook_url", "Вебхук після зустрічі",
         "POST з транскриптом і summary на цю адресу (n8n, Make тощо). Порожньо = вимкнено.", 40);
  _field("webhook_secret", "Секрет підпису вебхука",
         "той самий рядок вписується в приймачі — тіло підписується HMAC-SHA256", 40);
  _field("webhook_max_body", "Ліміт тіла вебхука, байт",
         "ліміт приймача, не наш. Довша зустріч піде скороченим записом — повний текст лишиться на компʼютері. "
         "Типово 9500000 (~9 МБ).",
         40);
}

void SettingsWindow::build_engine() {
  _title("Рушій транскрипції",
         "Обидва говорять однаковим протоколом — перемикання миттєве, нічого переналаштовувати не треба. "
         "Застосується після перезапуску.");
  std::string chosen = host_.shell_config().get_string("engine", DEFAULT_ENGINE);
  bool known = false;
  for (const auto& engine : ENGINES) known = known || engine.id == chosen;
  if (!known) chosen = DEFAULT_ENGINE;
  bind("engine", BoundValue::Kind::str, chosen);
  auto* group = new QButtonGroup(content_);
  for (const auto& engine : ENGINES) {
    auto* box = card();
    auto* layout = new QVBoxLayout(box);
    auto* top = new QHBoxLayout();
    auto* radio = new QRadioButton(qs(engine.name));
    radio->setFont(ui_font(13, QFont::Bold));
    radio->setChecked(engine.id == chosen);
    group->addButton(radio);
    const std::string id = engine.id;
    connect(radio, &QRadioButton::toggled, this, [this, id](bool on) {
      if (on) set_bound("engine", id);
    });
    controls_["engine:" + id] = radio;
    top->addWidget(radio);
    top->addStretch(1);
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

void SettingsWindow::build_dict() {
  _title("Словник власних назв",
         "Whisper почув схоже — застосунок виправить на правильне. Працює через транслітерацію: «нувел» → NUVEL. По "
         "одному запису на рядок.");
  QStringList lines;
  const Json words = host_.shell_config().get("custom_words");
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
  slider->setRange(5, 40);
  const double threshold = host_.shell_config().get_number("word_correction_threshold", 0.22);
  slider->setValue(static_cast<int>(std::lround(threshold * 100)));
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
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it)
      lines << qs(it.key()) + " = " + (it.value().is_string() ? qs(it.value().get<std::string>()) : qs(it.value().dump()));
  auto* area = new QPlainTextEdit(lines.join('\n'));
  area->setFixedHeight(280);
  area->setFont(ui_font(12));
  replacements_area_ = area;
  controls_["replacements"] = area;
  body_->addWidget(area);
  _note("Приклад:   грок = Groq");
}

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
  const auto show_prompt = [&cfg, preview](const std::string& id) {
    Config copy(cfg.snapshot());
    copy.set("cleanup_prompt_id", id);
    preview->setPlainText(qs(get_cleanup_prompt(copy)));
  };
  for (const auto& style : styles) {
    auto* radio = new QRadioButton(qs(style.name));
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
  show_prompt(chosen);
  controls_["prompt_preview"] = preview;
  body_->addWidget(preview);
  _note("Свої стилі додаються в config.json → cleanup_prompts");
}

void SettingsWindow::build_history() {
  _title("Історія диктувань", "Кожне диктування зберігається разом з аудіо — можна прослухати або розпізнати заново.");
  DictationStore& store = host_.shell_store();
  const auto records = store.list_recent(1000000);
  long long pinned = 0;
  for (const auto& r : records)
    if (r.is_object() && r.value("pinned", Json(false)).is_boolean() && r["pinned"].get<bool>()) ++pinned;
  body_->addWidget(label("Записів: " + QString::number(records.size()) + "   ·   закріплено: " + QString::number(pinned)));
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(row, "📜  Відкрити історію", [this] { host_.open_dictation_history(); }, true);
  const std::string audio = store.audio_dir().string();
  const std::string transcripts = (host_.shell_data_dir() / "transcripts").string();
  _btn(row, "📁  Папка із записами", [audio] { shell_open(audio); });
  _btn(row, "📁  Транскрипти зустрічей", [transcripts] {
    std::error_code ec;
    std::filesystem::create_directories(transcripts, ec);
    shell_open(transcripts);
  });
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
  _field("max_seconds", "Ліміт запису (секунд)");
  _toggle("recover_interrupted", "Відновлювати після краху", "перерваний запис підхопиться при старті");
  _note("Закріплені (⭐) записи ніколи не видаляються автоочисткою. Решта зберігається останні 50.");
}

void SettingsWindow::build_cloud() {
  _title("Хмара",
         "Зустрічі можуть автоматично потрапляти у твій веб-кабінет — список, пошук і перегляд транскриптів з будь-якого "
         "браузера.");
  _toggle("cloud_sync_enabled", "Синхронізувати зустрічі в хмару",
          "після кожної зустрічі транскрипт і summary відправляються в кабінет. Диктування НЕ синхронізуються ніколи.");
  _field("cloud_token", "Токен доступу", "видається при налаштуванні сервера; ним же заходиш у кабінет", 36);
  _field("cloud_url", "Адреса сервера", "порожньо = " + QUrl(DEFAULT_CLOUD_URL).host(), 30);
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(row, "☁️  Підключити хмару", [this] { connect_cloud(); }, true);
  _btn(row, "🌐  Відкрити кабінет", [this] { open_cabinet(); });
  _btn(row, "📨  Звіти в Telegram", [this] { telegram_reports(); });
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
  _note("Приватність: без цього перемикача НІЩО нікуди не відправляється — записи живуть лише на цьому комп'ютері. "
        "Вимкнеш — синхронізація зупиниться, а вже відправлене можна видалити з кабінета.");
}

void SettingsWindow::build_stats() {
  const QDate today = QDate::currentDate();
  const Stats s = compute_stats(host_.shell_store(), today);
  QString sub = "Активних днів: " + QString::number(s.days_active);
  if (s.first_date) sub += "   ·   з " + qs(*s.first_date);
  _title("Статистика", sub);

  auto* main = card();
  auto* layout = new QVBoxLayout(main);
  QLabel* words = label(grouped(s.words), 38, QFont::Bold);
  words->setObjectName("stats_words");
  layout->addWidget(words);
  layout->addWidget(label("слів надиктовано", 12, QFont::Normal, "muted"));
  layout->addWidget(label("Dorlix зекономив тобі " + qs(format_duration(s.saved_seconds)) + " набору", 12,
                          QFont::Normal, "accent"));
  auto* level_row = new QHBoxLayout();
  level_row->addWidget(label("Рівень " + QString::number(s.level_index + 1) + ": " + qs(s.level)));
  level_row->addStretch(1);
  if (s.next_level)
    level_row->addWidget(label("ще " + grouped(s.to_next) + " слів до «" + qs(*s.next_level) + "»", 11,
                               QFont::Normal, "muted"));
  layout->addLayout(level_row);
  auto* bar = new QProgressBar();
  bar->setObjectName("stats_progress");
  bar->setFixedHeight(8);
  bar->setTextVisible(false);
  bar->setRange(0, 1000);
  bar->setValue(static_cast<int>(std::lround(std::clamp(s.progress, 0.01, 1.0) * 1000)));
  layout->addWidget(bar);
  body_->addWidget(main);

  auto* tiles = new QHBoxLayout();
  const auto tile = [&tiles](const QString& value, const QString& caption, const char* fg, const QString& name) {
    auto* t = card();
    auto* l = new QVBoxLayout(t);
    QLabel* v = label(value, 19, QFont::Bold, fg);
    v->setObjectName(name);
    l->addWidget(v);
    l->addWidget(label(caption, 10, QFont::Normal, "muted"));
    tiles->addWidget(t, 1);
  };
  tile(QString::number(s.cpm), "Знаків/хв", "text", "stats_cpm");
  tile(QString::number(s.streak) + " дн.", "Серія", s.streak ? "warn" : "muted", "stats_streak");
  tile(QString::number(s.today_words) + " слів", "Сьогодні", "text", "stats_today");
  tile(QString::number(s.dictations), "Диктувань", "text", "stats_dictations");
  body_->addLayout(tiles);

  auto* chart = new WordChart(s.day_words, today);
  chart->setObjectName("stats_chart");
  QLabel* caption = label("Слова по днях", 11, QFont::Normal, "muted");
  caption->setVisible(chart->highest() > 0);
  body_->addWidget(caption);
  body_->addWidget(chart);

  if (s.best_day)
    _note("Найпродуктивніший день: " + qs(s.best_day->date) + " — " + QString::number(s.best_day->words) + " слів");

  stats_summary_ = QStringList{"Dorlix · моя статистика",
                               QString::number(s.words) + " слів надиктовано за " + QString::number(s.dictations) + " разів",
                               "Зекономлено " + qs(format_duration(s.saved_seconds)) + " набору",
                               "Рівень " + QString::number(s.level_index + 1) + ": " + qs(s.level),
                               "Швидкість: " + QString::number(s.cpm) + " знаків/хв · серія " +
                                   QString::number(s.streak) + " дн."}
                       .join('\n');
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(row, "📋  Скопіювати підсумок", [this] {
    set_clipboard_text(stats_summary_.toStdString());
    _flash("Підсумок скопійовано в буфер");
  }, true);
  _btn(row, "Оновити", [this] { show_section("stats"); });
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
}

void SettingsWindow::build_about() {
  _title("Dorlix", QString("Версія %1. Голосове диктування і запис зустрічей для Windows.").arg(APP_VERSION));
  Config& cfg = host_.shell_config();
  const std::filesystem::path data = host_.shell_data_dir();
  const std::filesystem::path config_path =
      cfg.storage() ? cfg.storage()->config_path : data / "config.json";
  const std::filesystem::path log_path = data / "dorlix.log";
  const std::pair<QString, std::string> rows[] = {{"Налаштування", config_path.string()},
                                                  {"Лог", log_path.string()},
                                                  {"Записи", host_.shell_store().audio_dir().string()},
                                                  {"Транскрипти", (data / "transcripts").string()}};
  for (const auto& [name, path] : rows) {
    auto* row = new QHBoxLayout();
    QLabel* n = label(name, 11, QFont::Normal, "muted");
    n->setFixedWidth(120);
    row->addWidget(n);
    QLabel* v = label(qs(path), 11);
    v->setFont(mono_font(11));
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(v, 1);
    body_->addLayout(row);
  }
  _toggle("auto_update_check", "Перевіряти оновлення при запуску",
          "тихо питає сервер раз на старті; нічого не ставиться без твого підтвердження");
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(row, "⬇️  Перевірити оновлення", [this] {
    host_.check_updates(false);
    _flash("Перевіряю…");
  });
  const std::string log_file = log_path.string(), config_file = config_path.string();
  _btn(row, "📄  Відкрити лог", [log_file] {
    if (std::filesystem::exists(log_file)) shell_open(log_file);
  });
  _btn(row, "⚙️  Відкрити config.json", [config_file] {
    if (std::filesystem::exists(config_file)) shell_open(config_file);
  });
  _btn(row, "🔄  Перевстановити хоткей", [this] { host_.reinstall_hook(); });
  body_->addWidget(row);
  _note("Гарячі клавіші:\n  • утримувати — диктувати\n  • тап-тап окремої клавіші — запис без утримання\n  • "
        "Escape — скасувати поточний запис");
}

void SettingsWindow::_desktop_row() {
  // Read-only: which session this is and what start-up chose for keys, paste and clipboard.
  const DesktopSummary summary = summarize_desktop(current_desktop_choice());
  auto* row = new QHBoxLayout();
  QLabel* name = label("Робочий стіл", 11, QFont::Normal, "muted");
  name->setFixedWidth(120);
  row->addWidget(name);
  QLabel* value = label(qs(summary.line), 11);
  value->setObjectName("desktop_row");
  value->setWordWrap(true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(value, 1);
  body_->addLayout(row);
  if (!summary.advice.empty()) _note(qs(summary.advice))->setObjectName("desktop_advice");
  const DesktopChoice choice = current_desktop_choice();
  if (choice.session.type != SessionType::wayland || inputd_listening(inputd_socket_path())) return;

  // The key helper is a system service: turning it on takes the administrator's password.
  auto* helper_row = new QWidget();
  auto* helper_layout = new QHBoxLayout(helper_row);
  helper_layout->setContentsMargins(0, 0, 0, 0);
  QPushButton* enable = _btn(helper_row, "Увімкнути помічника клавіш", {});
  enable->setObjectName("inputd_enable");
  QLabel* status = label("", 11, QFont::Normal, "muted");
  status->setObjectName("inputd_status");
  status->setWordWrap(true);
  helper_layout->addWidget(status, 1);
  body_->addWidget(helper_row);
  _note("Помічник клавіш — системна служба: вона читає клавіатуру всього комп'ютера, але передає Dorlix лише "
        "його власні гарячі клавіші й уміє натиснути тільки вставку та Enter.")
      ->setObjectName("inputd_note");
  QObject::connect(enable, &QPushButton::clicked, this, [this, enable, status] {
    enable->setEnabled(false);
    status->setText("Чекаю на пароль адміністратора…");
    auto* process = new QProcess(this);
    QObject::connect(process, &QProcess::errorOccurred, this, [enable, status, process](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;
      status->setText("Не вдалося запустити pkexec: увімкни службу вручну — "
                      "sudo systemctl enable --now dorlix-inputd.service");
      enable->setEnabled(true);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, this, [enable, status, process](int code, QProcess::ExitStatus how) {
      process->deleteLater();
      // pkexec answers 126 when the password dialog was dismissed and 127 when it was refused.
      if (how == QProcess::NormalExit && code == 0) {
        status->setText("✓ Помічника клавіш увімкнено. Перезапусти Dorlix, щоб він ним скористався.");
        return;
      }
      enable->setEnabled(true);
      if (how == QProcess::NormalExit && (code == 126 || code == 127)) {
        status->setText("Скасовано: служба не ввімкнена.");
      } else {
        status->setText(QString("Не вдалося ввімкнути помічника клавіш (код %1).").arg(code));
      }
    });
    logger(LOG_MAIN)->info("settings: enabling dorlix-inputd through pkexec");
    process->start("pkexec", {"systemctl", "enable", "--now", "dorlix-inputd.service"});
  });
}

void SettingsWindow::_flash(const QString& message, const QString& color) {
  flash_->setText(message);
  flash_->setStyleSheet(QString("color: %1; background: transparent;").arg(color.isEmpty() ? ui_css("accent") : color));
  // Each message clears itself; a newer one may be wiped by an older timer, as before.
  QPointer<QLabel> line(flash_);
  QTimer::singleShot(FLASH_MS, this, [line] {
    if (line) line->clear();
  });
}

bool SettingsWindow::save() {
  Config& cfg = host_.shell_config();
  try {
    try {
      apply_bound_values(cfg, vars_);
    } catch (const UserError& e) {
      _flash(QString("Некоректне значення: ") + e.what(), ui_css("danger"));
      return false;
    }
    if (words_area_) cfg.set("custom_words", parse_custom_words(words_area_->toPlainText().toStdString()));
    if (replacements_area_) cfg.set("replacements", parse_replacements(replacements_area_->toPlainText().toStdString()));
    cfg.save();
    for (const auto& [key, bound] : vars_) {
      if (key == "autostart") host_.apply_autostart(bound.value.is_boolean() && bound.value.get<bool>());
    }
    logger(LOG_MAIN)->info("налаштування збережено з UI");
    _flash("✓ Збережено. Зміни клавіш — після перезапуску.");
    return true;
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("save settings failed: {}", e.what());
    _flash(QString("Помилка збереження: ") + e.what(), ui_css("danger"));
    return false;
  }
}

namespace {

// As the window does, so an account made after the window closed is not lost: the server would
// refuse the same address the next time.
void store_cloud_account(Config& cfg, const std::string& token, const std::string& address) {
  cfg.set("cloud_token", token);
  cfg.set("cloud_sync_enabled", true);
  if (cfg.get_string("cloud_email").empty()) cfg.set("cloud_email", address);
  try {
    cfg.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("не зміг зберегти токен хмари: {}", e.what());
  }
}

}  // namespace

void SettingsWindow::connect_cloud() {
  if (!field_text("cloud_token").trimmed().isEmpty()) {
    _flash("Токен уже є — просто увімкни перемикач і натисни «Зберегти».");
    return;
  }
  QPointer<SettingsWindow> self(this);
  _ask_email(this, [self](std::optional<std::string> email) {
    if (!self || !email) return;
    self->_flash("Створюю акаунт…", ui_css("muted"));
    // On X11 the GUI thread also answers clipboard requests; a 30 s wait here would let a
    // dictation paste stale text, so the request runs on a worker and the window waits disabled.
    self->setEnabled(false);
    const std::string cloud_url = QString::fromStdString(self->host_.shell_config().get_string("cloud_url")).trimmed().toStdString();
    const std::string address = *email;
    // The host outlives every window; the root is where toasts go once this window is closed.
    ShellHost* host = &self->host_;
    QPointer<QWidget> root = self->parentWidget();
    start_background("cloud-connect", [self, host, root, address, cloud_url] {
      std::string token, error;
      try {
        token = register_cloud_account(address, "", cloud_url, false);
      } catch (const std::exception& e) {
        error = e.what();
      }
      post_to_gui([self, host, root, address, token, error] {
        if (!error.empty()) {
          if (self) {
            self->setEnabled(true);
            self->_flash(qs(error), ui_css("danger"));
          } else {
            logger(LOG_MAIN)->warn("хмару не підключено (вікно вже закрите): {}", error);
            show_toast(root, "Хмару не підключено: " + error, {{"Зрозуміло", nullptr, false}});
          }
          return;
        }
        store_cloud_account(host->shell_config(), token, address);
        if (!self) {
          logger(LOG_MAIN)->info("хмару підключено після закриття налаштувань");
          show_toast(root, "☁️ Хмару підключено, токен збережено. Наступна зустріч потрапить у кабінет.",
                     {{"Зрозуміло", nullptr, false}});
          return;
        }
        self->setEnabled(true);
        if (auto* edit = qobject_cast<QLineEdit*>(self->control("cloud_token"))) edit->setText(qs(token));
        if (auto* box = qobject_cast<QCheckBox*>(self->control("cloud_sync_enabled"))) box->setChecked(true);
        self->set_bound("cloud_token", token);
        self->set_bound("cloud_sync_enabled", true);
        self->_flash("✓ Хмару підключено. Наступна зустріч потрапить у кабінет.");
      });
    });
  });
}

void SettingsWindow::open_cabinet() {
  const std::string url = cloud_cabinet_url(host_.shell_config());
  if (!is_safe_external_link(url)) {
    logger(LOG_MAIN)->warn("кабінет не відкрито: адреса сервера не https");
    _flash(QString("Не вдалося: ") + INSECURE_BASE_ERROR, ui_css("danger"));
    return;
  }
  if (!open_external_link(url)) _flash("Не вдалося відкрити браузер.", ui_css("danger"));
}

void SettingsWindow::telegram_reports() {
  Config& cfg = host_.shell_config();
  std::string token = field_text("cloud_token").trimmed().toStdString();
  if (token.empty()) token = QString::fromStdString(cfg.get_string("cloud_token")).trimmed().toStdString();
  if (token.empty()) {
    _flash("Спершу підключи хмару — звіти їдуть через неї.", ui_css("danger"));
    return;
  }
  _flash("Отримую лінк на бота…", ui_css("muted"));
  QPointer<SettingsWindow> self(this);
  start_background("telegram-link", [self, &cfg, token] {
    std::string url, error;
    try {
      url = cloud_telegram_link(cfg, token);
    } catch (const HttpStatusError& e) {
      error = e.what();
      try {
        const Json answer = Json::parse(e.body());
        if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
          error = answer["detail"].get<std::string>();
      } catch (const std::exception&) {
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    post_to_gui([self, url, error] {
      if (!self) return;
      if (!error.empty()) {
        self->_flash(qs("Не вдалося: " + error), ui_css("danger"));
        return;
      }
      if (!is_safe_external_link(url)) {
        // Not the link itself: it may hold a one-time token.
        logger(LOG_MAIN)->warn("лінк на бота не відкрито: не https");
        self->_flash("Не вдалося: сервер надіслав посилання, яке небезпечно відкривати.", ui_css("danger"));
        return;
      }
      if (!open_external_link(url)) {
        self->_flash("Не вдалося відкрити браузер.", ui_css("danger"));
        return;
      }
      self->_flash("У Telegram, що відкрився, натисни «Start» — і звіти почнуть приходити.");
    });
  });
}

void open_settings_window(QWidget* root, ShellHost& host) {
  QPointer<QWidget> parent(root);
  post_to_gui([parent, &host] {
    if (!parent) return;
    auto* window = new SettingsWindow(parent, host);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace dorlix
