#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dorlix {

class Config;

// Questions across every recorded meeting: each one is answered from short briefs (title,
// summary, notes) of the newest transcripts, read afresh from disk. No mutable state, so
// questions may overlap.
class ArchiveChat {
 public:
  static constexpr int BRIEF_CHARS_MAX = 2200;
  static constexpr int BARE_FILE_CHARS = 1500;
  static constexpr int FILES_MAX = 30;
  static constexpr int CONTEXT_CHARS_MAX = 60000;
  static constexpr double TEMPERATURE = 0.3;
  static constexpr int MAX_TOKENS = 2000;
  static constexpr int TIMEOUT_S = 120;

  // `cfg` must outlive the object; it gives the service address.
  ArchiveChat(const Config& cfg, std::string api_key, std::filesystem::path archive_dir);

  // Every "*.md" file, drafts included, newest name first; empty when the folder is missing.
  std::vector<std::filesystem::path> list_meetings() const;
  // Empty when the file cannot be read.
  std::string _extract_brief(const std::filesystem::path& path) const;
  std::vector<std::string> build_context() const;
  // Throws with a text for the user when the request fails. Takes up to two minutes.
  std::string ask(const std::string& question) const;

  const std::string& model() const { return model_; }

 private:
  const Config& cfg_;
  const std::string api_key_;
  const std::filesystem::path archive_dir_;
  const std::string model_;
};

}  // namespace dorlix
