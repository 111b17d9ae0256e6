/*
 * Turns what the settings window holds into configuration values. The two parsers read the text
 * areas line by line and skip unusable lines silently, while apply_bound_values is strict and
 * throws UserError with a message meant for the user. Config is changed in memory here; writing it
 * to disk is left to the caller.
 */
#include "settings_ui/settings_save.h"

#include "core/config.h"
#include "core/errors.h"
#include "keyboard/key_names.h"

#include <QString>
#include <QStringList>

#include <cmath>

namespace dorlix {
namespace {

// Null becomes an empty string and other non-string values become their JSON text, so a stored
// number 120 reads as "120" just like typed text.
std::string trimmed(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>()).trimmed().toStdString();
  if (value.is_null()) return {};
  return value.dump();
}

// Every dictation stops at its limit, so a limit of 0 or less would cut each one at once.
Json whole_seconds(const std::string& text) {
  bool ok = false;
  const double number = QString::fromStdString(text).toDouble(&ok);
  if (!ok || !std::isfinite(number)) throw UserError("ліміт запису має бути числом: '" + text + "'");
  // The fraction is cut before the range check: "90.7" gives 90, while "0.5" gives 0 and is
  // refused.
  const long long whole = static_cast<long long>(std::trunc(number));
  if (whole <= 0) throw UserError("ліміт запису має бути більше 0");
  return whole;
}

}  // namespace

Json parse_replacements(const std::string& text) {
  Json map = Json::object();
  for (const QString& line : QString::fromStdString(text).split('\n')) {
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    const std::string from = line.left(eq).trimmed().toStdString();
    if (from.empty()) continue;
    // Later equals signs belong to the value: "a = b = c" maps "a" to "b = c". An empty right side
    // is kept, so "x =" maps "x" to an empty string.
    map[from] = line.mid(eq + 1).trimmed().toStdString();
  }
  return map;
}

Json parse_custom_words(const std::string& text) {
  Json words = Json::array();
  for (const QString& line : QString::fromStdString(text).split('\n')) {
    const QString word = line.trimmed();
    // Order and duplicates are preserved.
    if (!word.isEmpty()) words.push_back(word.toStdString());
  }
  return words;
}

void apply_bound_values(Config& cfg, const BoundValues& values) {
  for (const auto& [key, bound] : values) {
    switch (bound.kind) {
      // A value that is not boolean is stored as false rather than refused, unlike the number case
      // below.
      case BoundValue::Kind::boolean: cfg.set(key, bound.value.is_boolean() ? bound.value.get<bool>() : false); break;
      case BoundValue::Kind::number:
        if (!bound.value.is_number()) throw UserError(key + ": не число");
        cfg.set(key, bound.value.get<double>());
        break;
      case BoundValue::Kind::str: {
        const std::string text = trimmed(bound.value);
        // The one text field stored as an integer; other text is stored trimmed.
        if (key == "max_seconds") {
          cfg.set(key, whole_seconds(text));
        } else {
          // The next start cannot run without a dictation key.
          if (key == "hotkey" && _parse_hotkey(text).empty()) throw UserError("Невалідний hotkey: '" + text + "'");
          cfg.set(key, text);
        }
        break;
      }
    }
  }
}

}  // namespace dorlix
