#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace dorlix {

// Hesitation sounds removed whatever the language.
extern const std::vector<std::string> UNIVERSAL_FILLERS;

// Real words in some contexts, so removed only when the language is known.
struct LanguageFillers {
  std::string language;
  std::vector<std::string> words;
};
extern const std::vector<LanguageFillers> GATED_FILLERS;
extern const std::vector<LanguageFillers> PHRASE_FILLERS;

// Removes filler phrases and words (and the white space and one "," or "." after each); the
// line break after a filler goes with it. `language` may carry a region ("uk-UA").
std::string remove_fillers(const std::string& text, const std::string& language,
                           const std::vector<std::string>& extra_words = {});

namespace text {
QString remove_fillers(const QString& text, const QString& language, const QStringList& extra_words);
}  // namespace text

}  // namespace dorlix
