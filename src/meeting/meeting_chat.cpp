/*
 * Sends a meeting's transcript, with the user's notes, to the Groq chat service for summaries and
 * answers, and appends the closing summary to the transcript file. Summaries and questions build
 * their user message the same way and meet in `_chat`, which swaps a withdrawn model for one
 * picked from the service's current list. The model and the recipe are the state shared between
 * threads: each is copied or replaced under the mutex, which is never held during a request.
 * Errors travel up as exceptions, except in the closing step, which turns them into a console line
 * and an empty result.
 */
#include "meeting/meeting_chat.h"

#include "core/config.h"
#include "core/errors.h"
#include "meeting/summary_prompts.h"
#include "speech/cloud_url.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"
#include "transcript/transcript_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace dorlix {
namespace {

// Has to match, byte for byte, the heading written into the transcript. If the two drift apart,
// the search in `finalize_with_summary` finds nothing and the notes reach the model twice.
constexpr std::string_view NOTES_SECTION = "\n---\n\n## Особисті нотатки";

const char* const HOSTED_TOKEN_REFUSAL =
    "AI-відповіді й підсумки поки працюють лише з власним ключем Groq (Налаштування → Рушій). Транскрипт при "
    "цьому пишеться як звичайно.";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

}  // namespace

// Notes of nothing but whitespace count as none, so the model is never shown an empty
// high-priority section.
std::string _compose_user_content(const std::string& transcript, const std::string& notes) {
  const std::string trimmed = trim_copy(notes);
  if (trimmed.empty()) return "ТРАНСКРИПТ ЗУСТРІЧІ:\n\n" + transcript;
  return "ОСОБИСТІ НОТАТКИ КОРИСТУВАЧА (вищий пріоритет):\n\n" + trimmed + "\n\n---\n\nТРАНСКРИПТ ЗУСТРІЧІ:\n\n" +
         transcript;
}

MeetingChat::MeetingChat(Json services, std::string api_key, std::string chat_model, std::string recipe,
                         Console console)
    : services_(std::move(services)),
      api_key_(std::move(api_key)),
      console_(std::move(console)),
      chat_model_(std::move(chat_model)),
      recipe_(std::move(recipe)) {}

std::string MeetingChat::summarize(const std::string& transcript, const std::string& notes,
                                   const std::optional<std::string>& recipe) {
  // An empty key means the same as no key: the meeting's own recipe applies. A key the table lacks
  // falls back to "default", which must therefore stay in the table, since `chosen` is
  // dereferenced unchecked.
  std::string key = recipe.value_or("");
  if (key.empty()) key = this->recipe();
  const SummaryRecipe* chosen = find_summary_recipe(key);
  if (!chosen) chosen = find_summary_recipe("default");
  return _chat(chosen->prompt, _compose_user_content(transcript, notes), 0.2, 2500);
}

std::string MeetingChat::ask(const std::string& transcript, const std::string& question, const std::string& notes) {
  return _chat(ASK_PROMPT, _compose_user_content(transcript, notes) + "\n\n---\n\nПИТАННЯ: " + question, 0.3, 1500);
}

std::string MeetingChat::_chat(const std::string& system_prompt, const std::string& user_content, double temperature,
                               int max_tokens) {
  // A hosted-service token would only be refused by Groq; say why before sending anything.
  if (is_cloud_token(api_key_)) throw UserError(HOSTED_TOKEN_REFUSAL);
  ChatRequest request;
  request.model = chat_model();
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  request.system = system_prompt;
  request.user = user_content;
  request.timeout_s = CHAT_TIMEOUT_S;
  try {
    return trim_copy(groq_chat(Config(services_), api_key_, request));
  } catch (const HttpStatusError& e) {
    // Only a 404 leads to another model; any other status goes straight to the caller.
    if (e.status() != 404) throw;
  }
  // The service retires models now and then; any fixed replacement would retire too.
  const std::string old_model = request.model;
  // If picking throws, `chat_model_` keeps its old value, so the next call starts with the old
  // model again.
  request.model = _pick_chat_model();
  console_("[i] Модель «" + old_model + "» недоступна, перемикаюсь на «" + request.model + "»");
  {
    std::lock_guard lock(mutex_);
    chat_model_ = request.model;
  }
  // Outside the try block, so a second 404 reaches the caller instead of starting another round of
  // replacements.
  return trim_copy(groq_chat(Config(services_), api_key_, request));
}

std::string MeetingChat::_pick_chat_model() {
  static constexpr std::array<const char*, 5> NOT_FOR_CHAT = {"whisper", "tts", "guard", "moderation", "embed"};
  std::string best;
  std::string best_lower;
  int best_score = -1;
  for (const std::string& id : groq_list_models(Config(services_), api_key_, MODELS_TIMEOUT_S)) {
    const std::string lower = ascii_lower(id);
    if (id.empty() || std::any_of(NOT_FOR_CHAT.begin(), NOT_FOR_CHAT.end(),
                                  [&](const char* word) { return contains(lower, word); })) {
      continue;
    }
    // Scores run from 0 to 3: an id with "llama" and "70b" gets 3, "llama" alone 2, "70b" alone 1.
    // On a tie the alphabetically later id wins, so "llama-3.3-70b" beats "llama-3.1-70b". As
    // `best_score` starts at -1, an id scoring 0 can still be chosen.
    const int score =
        (contains(lower, "llama") ? 2 : 0) + (contains(lower, "70b") || contains(lower, "maverick") ? 1 : 0);
    if (score > best_score || (score == best_score && lower > best_lower)) {
      best = id;
      best_lower = lower;
      best_score = score;
    }
  }
  if (best.empty()) throw UserError("Groq не має доступних текстових моделей");
  return best;
}

std::optional<std::string> MeetingChat::finalize_with_summary(const std::filesystem::path& transcript,
                                                              const std::string& notes,
                                                              const std::optional<std::string>& recipe) {
  try {
    // The notes section the finish wrote goes to the model once, as the notes.
    std::string dialogue = read_transcript_file(transcript);
    // Cuts everything from the notes heading to the end, including whatever was appended after it.
    // This changes only the copy sent to the model, not the file.
    if (const auto at = dialogue.find(NOTES_SECTION); at != std::string::npos) dialogue.resize(at);
    std::string summary = summarize(dialogue, notes, recipe);
    // The notes are already in the file: the finish writes them whatever becomes of the summary.
    const std::string section = "\n---\n\n## Summary (AI)\n\n" + summary + "\n";
    // Read again: the summary took a while. One replacement, so the section lands whole or not at all.
    replace_transcript_file(transcript, read_transcript_file(transcript) + section);
    return summary;
  } catch (const std::exception& e) {
    console_(std::string("[!] Summary не вдалось: ") + e.what());
    return std::nullopt;
  }
}

void MeetingChat::set_recipe(const std::string& key) {
  if (!find_summary_recipe(key)) return;
  std::lock_guard lock(mutex_);
  recipe_ = key;
}

std::string MeetingChat::recipe() const {
  std::lock_guard lock(mutex_);
  return recipe_;
}

std::string MeetingChat::chat_model() const {
  std::lock_guard lock(mutex_);
  return chat_model_;
}

}  // namespace dorlix
