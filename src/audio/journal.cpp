#include "audio/journal.h"

#include "audio/wav.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>

namespace dorlix {
namespace fs = std::filesystem;
namespace {

// Recovery copies a journal in pieces of this size, so a two-hour spool never sits in memory.
constexpr std::size_t COPY_PIECE_BYTES = std::size_t{1} << 20;
// The most PCM a WAV header can describe, in whole samples.
constexpr std::uintmax_t MAX_WAV_DATA_BYTES = (0xFFFFFFFFull - 36) / 2 * 2;
// Rates outside these bounds come from no microphone; the upper one is the sound server's limit.
constexpr double MIN_JOURNAL_RATE = 1000;
constexpr double MAX_JOURNAL_RATE = 384000;

std::string reason_of(int error) { return std::generic_category().message(error); }

// An empty file gives an empty string; nullopt means the path is not a regular file or could not
// be opened or read.
std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The suffix goes after the whole name ("a.wav" becomes "a.wav.tmp"), so the file shares the
// target's folder and the rename does not have to cross file systems.
fs::path temp_beside(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// The finished temporary file takes the target's name, so a crash never leaves half a file.
void rename_over(const fs::path& tmp, const fs::path& path) {
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw UserError("Не вдалося зберегти файл «" + path.string() + "»: " + ec.message());
  }
}

void write_replacing(const fs::path& path, std::string_view content) {
  const fs::path tmp = temp_beside(path);
  {
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      // Saved before the removal, which may change errno.
      const int error = errno;
      std::error_code ec;
      fs::remove(tmp, ec);
      throw UserError("Не вдалося записати файл «" + path.string() + "»: " + reason_of(error));
    }
  }
  // The stream's scope has ended, so the file is closed before it is renamed.
  rename_over(tmp, path);
}

// Header, then the journal's first `data_bytes` copied piece by piece. False on any failure,
// with no temporary file left behind.
bool copy_into_wav(const fs::path& journal, std::uintmax_t data_bytes, int rate, const fs::path& wav_path) {
  const fs::path tmp = temp_beside(wav_path);
  bool ok = false;
  {
    std::ifstream in(journal, std::ios::binary);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (in && out) {
      const std::string header = wav_header(static_cast<std::size_t>(data_bytes), rate);
      out.write(header.data(), static_cast<std::streamsize>(header.size()));
      std::string piece(static_cast<std::size_t>(std::min<std::uintmax_t>(data_bytes, COPY_PIECE_BYTES)), '\0');
      std::uintmax_t left = data_bytes;
      while (left > 0 && in && out) {
        const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, piece.size()));
        in.read(piece.data(), n);
        // The header already promises data_bytes, so a short read must fail the copy: left stays
        // above 0 and ok becomes false.
        if (in.gcount() != n) break;
        out.write(piece.data(), n);
        left -= static_cast<std::uintmax_t>(n);
      }
      out.flush();
      ok = left == 0 && static_cast<bool>(out);
    }
  }
  std::error_code ec;
  if (ok) {
    fs::rename(tmp, wav_path, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(tmp, ec);
  return ok;
}

}  // namespace

fs::path journal_meta_path(const fs::path& journal) {
  fs::path meta = journal;
  meta += std::string(JOURNAL_META_SUFFIX);
  return meta;
}

std::string journal_meta_text(int sample_rate) { return "{\"sample_rate\": " + std::to_string(sample_rate) + "}"; }

void create_journal(const fs::path& journal, int sample_rate) {
  // The companion comes first: a crash between the two steps leaves a companion alone, which
  // recovery does not pick up, rather than a new journal without its rate.
  write_replacing(journal_meta_path(journal), journal_meta_text(sample_rate));
  errno = 0;
  std::ofstream out(journal, std::ios::binary | std::ios::trunc);
  if (!out) throw UserError("Не вдалося створити файл запису «" + journal.string() + "»: " + reason_of(errno));
}

bool append_journal(const fs::path& journal, std::string_view bytes, std::size_t good_size) {
  std::error_code ec;
  // Append mode would create a missing file, so existence is checked first.
  if (!fs::is_regular_file(journal, ec)) return false;
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (out) return true;
  }
  // Runs after the stream is closed, so no buffered bytes can follow the cut. If 1000 of 3000 new
  // bytes reached a journal of 64000, it goes back to 64000.
  fs::resize_file(journal, good_size, ec);
  return false;
}

JournalAppender::JournalAppender(const fs::path& journal) {
  // Opening never creates: a journal deleted in the meantime is not made again.
  try {
    file_ = AppendFile(journal);
  } catch (const std::system_error& e) {
    throw UserError("Не вдалося відкрити файл запису «" + journal.string() + "»: " + reason_of(e.code().value()));
  }
}

bool JournalAppender::append(std::string_view bytes, std::size_t good_size) {
  if (!file_.is_open()) return false;
  // A cut that failed last time is made first, or the retry would double what was torn.
  if (torn_) {
    if (!file_.truncate(good_size)) return false;
    torn_ = false;
  }
  if (file_.append(bytes)) return true;
  torn_ = !file_.truncate(good_size);
  return false;
}

void remove_journal(const fs::path& journal) {
  std::error_code ec;
  fs::remove(journal, ec);
  fs::remove(journal_meta_path(journal), ec);
}

int read_journal_rate(const fs::path& journal) {
  const fs::path meta_path = journal_meta_path(journal);
  std::error_code ec;
  if (!fs::exists(meta_path, ec)) return JOURNAL_DEFAULT_RATE;
  const auto text = read_whole(meta_path);
  const Json meta = text ? Json::parse(*text, nullptr, false) : Json();
  Json named;
  if (meta.is_object()) named = meta.value("sample_rate", Json());
  if (named.is_number()) {
    const double rate = named.get<double>();
    if (rate >= MIN_JOURNAL_RATE && rate <= MAX_JOURNAL_RATE && rate == std::floor(rate)) return static_cast<int>(rate);
  }
  // A wrong rate would stretch or squeeze the whole recording; the usual one is the best guess.
  std::string shown = named.is_null() ? std::string("—") : named.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "…";
  logger(LOG_REC)->warn("журнал {}: частота {} у супутньому файлі непридатна — беру {} Гц", journal.filename().string(),
                        shown, JOURNAL_DEFAULT_RATE);
  return JOURNAL_DEFAULT_RATE;
}

std::vector<RecoveredRecording> recover_orphan_recordings(const fs::path& folder, double min_seconds) {
  std::vector<RecoveredRecording> recovered;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return recovered;

  std::vector<fs::path> journals;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > JOURNAL_SUFFIX.size() && name.ends_with(JOURNAL_SUFFIX)) journals.push_back(it->path());
  }
  std::sort(journals.begin(), journals.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  for (const fs::path& journal : journals) {
    const int rate = read_journal_rate(journal);
    std::error_code size_ec;
    if (!fs::is_regular_file(journal, size_ec)) continue;
    const std::uintmax_t size = fs::file_size(journal, size_ec);
    if (size_ec) continue;
    // A kill in the middle of an append can leave half a sample at the end.
    const std::uintmax_t data_bytes = std::min(size / 2 * 2, MAX_WAV_DATA_BYTES);
    const double seconds = static_cast<double>(data_bytes) / 2.0 / rate;
    if (data_bytes == 0 || seconds < min_seconds) {
      remove_journal(journal);
      continue;
    }
    std::string name = journal.filename().string();
    name.resize(name.size() - JOURNAL_SUFFIX.size());
    const fs::path wav_path = folder / (name + std::string(RECOVERED_SUFFIX));
    if (!copy_into_wav(journal, data_bytes, rate, wav_path)) continue;
    remove_journal(journal);
    recovered.push_back({wav_path, seconds});
  }
  return recovered;
}

}  // namespace dorlix
