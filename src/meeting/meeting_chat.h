#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dorlix {

// The user's message: the notes, when there are any, above the whole transcript.
std::string _compose_user_content(const std::string& transcript, const std::string& notes);

// A meeting's side of the language model: summaries after a recipe, questions, and the closing
// sections of the transcript. Safe to use from several threads at once.
class MeetingChat {
 public:
  using Console = std::function<void(const std::string& line)>;

  static constexpr int CHAT_TIMEOUT_S = 120;
  static constexpr double MODELS_TIMEOUT_S = 30;

  // `services` holds the service addresses of the configuration (`groq_base_url`).
  MeetingChat(Json services, std::string api_key, std::string chat_model, std::string recipe, Console console);

  // Throws with a text for the user.
  std::string summarize(const std::string& transcript, const std::string& notes = {},
                        const std::optional<std::string>& recipe = std::nullopt);
  std::string ask(const std::string& transcript, const std::string& question, const std::string& notes = {});
  // Summarises the transcript file (its notes section aside) and appends the summary to it. Never
  // throws: nothing on failure, and then the file is as it was.
  std::optional<std::string> finalize_with_summary(const std::filesystem::path& transcript,
                                                   const std::string& notes = {},
                                                   const std::optional<std::string>& recipe = std::nullopt);
  // Keys the recipe table lacks are ignored.
  void set_recipe(const std::string& key);

  std::string recipe() const;
  std::string chat_model() const;

  // One chat completion; a model the service has withdrawn (404) is replaced once, for the rest
  // of this meeting.
  std::string _chat(const std::string& system_prompt, const std::string& user_content, double temperature = 0.3,
                    int max_tokens = 2000);
  // The best text model the service lists now.
  std::string _pick_chat_model();

 private:
  const Json services_;
  const std::string api_key_;
  Console console_;
  mutable std::mutex mutex_;  // guards the two fields below, replaced while other threads read them
  std::string chat_model_;
  std::string recipe_;
};

}  // namespace dorlix
