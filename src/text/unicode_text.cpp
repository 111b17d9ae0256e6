/*
 * Gives the text code its UTF-8 conversion, character classes and a shared store of compiled
 * patterns. That store is the only lasting state here, and a mutex guards it.
 */
#include "text/unicode_text.h"

#include <QHash>
#include <QStringDecoder>

#include <mutex>

namespace dorlix::text {

bool is_word_char(char32_t c) { return c == U'_' || QChar::isLetter(c) || QChar::isNumber(c); }

bool is_space(char32_t c) { return QChar::isSpace(c); }

QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string to_utf8(const QString& text) { return text.toStdString(); }

bool valid_utf8(std::string_view text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() is lazy: the conversion to QString does the work, so hasError() means something only
  // after it.
  QString decoded = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !decoder.hasError();
}

QRegularExpression cached_pattern(const QString& pattern, bool caseless) {
  static std::mutex mutex;
  static QHash<QString, QRegularExpression> cache[2];
  // User lists are short; the bound only guards against a list that changes at every call.
  constexpr qsizetype MAX_CACHED = 512;

  std::lock_guard lock(mutex);
  // Two tables, since the same source compiles differently with and without case.
  auto& table = cache[caseless ? 1 : 0];
  auto it = table.constFind(pattern);
  if (it != table.constEnd()) return *it;
  QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
  if (caseless) options |= QRegularExpression::CaseInsensitiveOption;
  QRegularExpression re(pattern, options);
  re.optimize();
  // Copies already handed out share their data and outlive the clearing.
  if (table.size() >= MAX_CACHED) table.clear();
  table.insert(pattern, re);
  return re;
}

qsizetype code_point_count(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A surrogate pair is skipped as one; a lone surrogate still counts.
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

}  // namespace dorlix::text
