#include "audio/journal.h"

#include "audio/wav.h"
#include "core/json.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace dorlix {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Written beside the target and renamed over it, so a crash never leaves half a file.
void write_replacing(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot rename", tmp, path, ec);
  }
}

}  // namespace

fs::path journal_meta_path(const fs::path& journal) {
  fs::path meta = journal;
  meta += std::string(JOURNAL_META_SUFFIX);
  return meta;
}

std::string journal_meta_text(int sample_rate) {
  return "{\"sample_rate\": " + std::to_string(sample_rate) + "}";
}

void create_journal(const fs::path& journal, int sample_rate) {
  write_replacing(journal_meta_path(journal), journal_meta_text(sample_rate));
  std::ofstream out(journal, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + journal.string());
}

bool append_journal(const fs::path& journal, std::string_view bytes, std::size_t good_size) {
  std::error_code ec;
  if (!fs::is_regular_file(journal, ec)) return false;
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (out) return true;
  }
  fs::resize_file(journal, good_size, ec);
  return false;
}

void remove_journal(const fs::path& journal) {
  std::error_code ec;
  fs::remove(journal, ec);
  fs::remove(journal_meta_path(journal), ec);
}

int read_journal_rate(const fs::path& journal) {
  const auto text = read_whole(journal_meta_path(journal));
  if (!text) return JOURNAL_DEFAULT_RATE;
  const Json meta = Json::parse(*text, nullptr, false);
  if (!meta.is_object()) return JOURNAL_DEFAULT_RATE;
  const auto it = meta.find("sample_rate");
  if (it == meta.end() || !it->is_number()) return JOURNAL_DEFAULT_RATE;
  const double rate = it->get<double>();
  // A rate of zero or less would give an endless duration; such a companion says nothing usable.
  if (!(rate >= 1.0 && rate <= 1e7)) return JOURNAL_DEFAULT_RATE;
  return static_cast<int>(rate);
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
    auto pcm = read_whole(journal);
    if (!pcm) continue;
    // A kill in the middle of an append can leave half a sample at the end.
    pcm->resize(pcm->size() / 2 * 2);
    const double seconds = static_cast<double>(pcm->size()) / 2.0 / rate;
    if (seconds < min_seconds) {
      remove_journal(journal);
      continue;
    }
    std::string name = journal.filename().string();
    name.resize(name.size() - JOURNAL_SUFFIX.size());
    const fs::path wav_path = folder / (name + std::string(RECOVERED_SUFFIX));
    try {
      write_replacing(wav_path, write_wav(*pcm, rate));
    } catch (const std::exception&) {
      continue;
    }
    remove_journal(journal);
    recovered.push_back({wav_path, seconds});
  }
  return recovered;
}

}  // namespace dorlix
