/*
 * Decides whether a dictation ends in a spoken send command and, if so, cuts it off.
 * detect_send_command turns the configured phrases into one regular expression anchored at the end
 * of the text, takes the part before the match as the result and reports the command through a
 * flag. A bad setting, invalid UTF-8 or a missing match gives back the input with the flag off.
 */
#include "text/send_command.h"

#include "core/config.h"
#include "core/log.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <stdexcept>

namespace dorlix {

const std::vector<std::string> SEND_COMMANDS = {
    "відправ",
    "відправляй",
    "відправити",
    "надішли",
    "надсилай",
    "відправ це",
    "відправ повідомлення",
    "надішли повідомлення",
    "отправь",
    "отправляй",
    "отправить",
    "отправь это",
    "отправь сообщение",
    "пошли",
    "send",
    "send it",
    "send this",
    "send message",
    "send the message",
};

const std::vector<std::string> POLITE_WORDS = {"будь ласка", "пожалуйста", "please"};

namespace {

// Null or an empty array selects the built-in list. A wrong type throws instead of being skipped,
// and the caller then finds no command for this call. A list of blank strings comes out empty.
QStringList command_list(const Json& configured) {
  QStringList raw;
  if (configured.is_null() || (configured.is_array() && configured.empty())) {
    for (const auto& c : SEND_COMMANDS) raw << text::from_utf8(c);
  } else if (configured.is_array()) {
    for (const auto& item : configured) {
      if (!item.is_string()) throw std::invalid_argument("елемент send_commands не є рядком");
      raw << text::from_utf8(item.get_ref<const std::string&>());
    }
  } else {
    throw std::invalid_argument("send_commands має бути списком рядків");
  }
  QStringList commands;
  for (const QString& c : raw) {
    QString command = c.trimmed().toLower();
    if (!command.isEmpty()) commands << command;
  }
  // Longer phrases go first, so the alternation tries "відправ це" before its prefix "відправ".
  std::stable_sort(commands.begin(), commands.end(), [](const QString& a, const QString& b) {
    return text::code_point_count(a) > text::code_point_count(b);
  });
  return commands;
}

// Needs a non-empty list, since an empty alternative matches anywhere; detect_send_command returns
// before that can happen.
QString alternation(const QStringList& words) {
  QStringList escaped;
  for (const QString& w : words) escaped << QRegularExpression::escape(w);
  return escaped.join(QLatin1Char('|'));
}

// The tail: [polite] command [polite] [.!], separated by blanks and commas, up to the end.
// Every word of it starts and ends at a word boundary, so "Godsend" is not read as "send".
QString tail_pattern(const QStringList& commands) {
  QStringList polite;
  for (const auto& p : POLITE_WORDS) polite << text::from_utf8(p);
  const QString w = QLatin1String(text::WORD_CLASS);
  const QString polite_group = QStringLiteral("(?<!%1)(?:%2)(?!%1)").arg(w, alternation(polite));
  // In "Купи хліб, будь ласка, відправ." the match begins at the first comma, because separators
  // and the polite phrase belong to the tail, and "Купи хліб" stays.
  return QStringLiteral("[\\s,]*(?:%1[\\s,]*)?(?<!%2)(?<cmd>%3)(?!%2)[\\s,]*(?:%1)?\\s*[.!]*\\s*\\z")
      .arg(polite_group, w, alternation(commands));
}

bool is_kept_trailer(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char(',') || c == QLatin1Char('.') || c == QLatin1Char('\n') ||
         c == QLatin1Char('\r') || c == QLatin1Char('\t');
}

}  // namespace

SendCommandResult detect_send_command(const std::string& text, const Config& cfg) {
  SendCommandResult none{text, false};
  if (text.empty() || !cfg.get_bool("send_it_enabled", true)) return none;

  QRegularExpression re;
  try {
    const QStringList commands = command_list(cfg.get("send_commands"));
    if (commands.isEmpty()) return none;
    re = text::cached_pattern(tail_pattern(commands), true);
    if (!re.isValid()) throw std::invalid_argument(re.errorString().toStdString());
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("невалідний список send_commands: {}", e.what());
    return none;
  }

  if (!text::valid_utf8(text)) {
    logger(LOG_MAIN)->warn("Send It: текст не є коректним UTF-8, команду не шукаю");
    return none;
  }
  const QString input = text::from_utf8(text);
  const auto match = re.match(input);
  if (!match.hasMatch()) return none;

  QString kept = input.left(match.capturedStart());
  // Also drops separators and a full stop that stood before the command: "Готово. Відправ!" leaves
  // "Готово", while a "?" would stay.
  qsizetype end = kept.size();
  while (end > 0 && is_kept_trailer(kept.at(end - 1))) --end;
  kept.truncate(end);
  if (kept.trimmed().isEmpty()) return none;

  logger(LOG_MAIN)->info("Send It: розпізнано «{}»", text::to_utf8(match.captured(QStringLiteral("cmd"))));
  return {text::to_utf8(kept), true};
}

}  // namespace dorlix
