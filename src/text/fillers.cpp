/*
 * Removes hesitation words and filler phrases from a transcript by running one pattern per filler
 * over the whole text. The list is put together on each call from the universal words, the words
 * and phrases of the given language, and the caller's extras. Each match becomes a single space,
 * so the result can hold runs of spaces.
 */
#include "text/fillers.h"

#include "text/unicode_text.h"

#include <algorithm>

namespace dorlix {

const std::vector<std::string> UNIVERSAL_FILLERS = {
    "еее", "ееее", "ммм", "мммм", "эээ", "ээээ", "uh", "uhm", "umm", "uhh", "uhhh", "ehm", "ahm", "hmm", "mmm",
};

// Applied only under their own language code, since a filler in one language can be a real word in
// another: German "um" survives when the language is "de".
const std::vector<LanguageFillers> GATED_FILLERS = {
    {"uk", {"ее", "мм", "хм", "ага", "емм"}},
    {"ru", {"ээ", "мм", "хм", "ага", "эмм"}},
    {"en", {"um", "ah", "eh", "hm"}},
    {"cs", {"ehm", "hmm"}},
};

const std::vector<LanguageFillers> PHRASE_FILLERS = {
    {"uk", {"ну тіпа", "як би", "коротше кажучи", "так би мовити"}},
    {"ru", {"ну типа", "как бы", "короче говоря", "так сказать"}},
    {"en", {"you know", "i mean", "sort of", "kind of"}},
};

namespace text {
namespace {

const std::vector<std::string>* words_of(const std::vector<LanguageFillers>& table, const QString& key) {
  for (const auto& entry : table) {
    if (key == QLatin1String(entry.language.data(), static_cast<qsizetype>(entry.language.size()))) {
      return &entry.words;
    }
  }
  return nullptr;
}

// The look-arounds reject a match that touches a word character on either side. Escaping keeps
// symbols in the caller's extras literal, and the two-argument arg() fills both places in one
// pass, so a "%1" inside a filler is not expanded.
QString filler_pattern(const QString& filler) {
  return QStringLiteral("(?<!%1)%2(?!%1)\\s*[,.]?").arg(QLatin1String(WORD_CLASS), QRegularExpression::escape(filler));
}

}  // namespace

QString remove_fillers(const QString& text, const QString& language, const QStringList& extra_words) {
  if (text.isEmpty()) return text;
  // Keeps the part before the first hyphen: "en-US" becomes "en".
  const QString key = language.section(QLatin1Char('-'), 0, 0).toLower();

  QStringList words;
  for (const auto& w : UNIVERSAL_FILLERS) words << from_utf8(w);
  if (!key.isEmpty()) {
    if (const auto* gated = words_of(GATED_FILLERS, key)) {
      for (const auto& w : *gated) words << from_utf8(w);
    }
  }
  for (const QString& extra : extra_words) {
    QString word = extra.trimmed();
    // An empty filler would give a pattern that matches between characters and scatters spaces.
    if (!word.isEmpty()) words << word;
  }

  QStringList phrases;
  if (!key.isEmpty()) {
    if (const auto* list = words_of(PHRASE_FILLERS, key)) {
      for (const auto& p : *list) phrases << from_utf8(p);
    }
  }
  std::stable_sort(phrases.begin(), phrases.end(),
                   [](const QString& a, const QString& b) { return code_point_count(a) > code_point_count(b); });

  QString out = text;
  const QString blank = QStringLiteral(" ");
  // Phrases go first: an extra word "know" would otherwise break up "you know" and leave "you"
  // behind.
  for (const QString& filler : phrases + words) {
    out.replace(cached_pattern(filler_pattern(filler), true), blank);
  }
  return out;
}

}  // namespace text

std::string remove_fillers(const std::string& text, const std::string& language,
                           const std::vector<std::string>& extra_words) {
  QStringList extras;
  for (const auto& w : extra_words) extras << text::from_utf8(w);
  return text::to_utf8(text::remove_fillers(text::from_utf8(text), text::from_utf8(language), extras));
}

}  // namespace dorlix
