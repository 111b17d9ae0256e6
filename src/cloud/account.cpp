/*
 * Finds the API key the program starts with and registers cloud accounts. The key search tries the
 * configured engine's key, then a Groq key for this run only, then onboarding, then the console,
 * and stops at the first that yields one. Answers from onboarding and the console are put into the
 * config and saved; a failed save is logged and does not stop the start.
 */
#include "cloud/account.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "speech/cloud_client.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "speech/openai_stt.h"

namespace dorlix {

bool is_valid_email(std::string_view email) {
  const std::string text = trim_copy(email);
  const auto at = text.rfind('@');
  return at != std::string::npos && text.find('.', at + 1) != std::string::npos;
}

bool is_groq_key(std::string_view key) { return trim_copy(key).starts_with(GROQ_KEY_PREFIX); }

std::string register_cloud_account(const std::string& email, const std::string& name, const std::string& cloud_url,
                                   bool local_key) {
  try {
    return cloud_register(cloud_url, email, name, local_key);
  } catch (const NetworkError& e) {
    // Network and HTTP status errors leave as UserError, so the caller has one type to show; other
    // exceptions pass through unchanged.
    throw UserError(std::string("немає зв'язку з сервером: ") + e.what());
  } catch (const HttpStatusError& e) {
    if (e.status() == 409) {
      throw UserError(std::string("Ця пошта вже зареєстрована. Якщо загубив токен — напиши ") + SUPPORT_EMAIL);
    }
    if (e.status() == 429) throw UserError("Забагато реєстрацій з цієї мережі. Спробуй завтра або напиши нам.");
    throw UserError(e.what());
  }
}

namespace {

std::string config_path_text(const Config& cfg) {
  // A config without storage has no path, so the messages fall back to the bare file name.
  return cfg.storage() ? cfg.storage()->config_path.string() : std::string("config.json");
}

// Swallows the failure after logging it: the values stay set in cfg, so this run can go on with
// the new key.
void save_or_log(Config& cfg) {
  try {
    cfg.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("save_config failed: {}", e.what());
  }
}

}  // namespace

// prompts.print and prompts.env are called without a check and must be set; onboarding and
// read_line may be left empty, which skips that step.
std::string ensure_api_key(Config& cfg, const KeyPrompts& prompts) {
  auto log = logger(LOG_MAIN);
  const EngineRecord engine = get_engine(cfg);
  if (std::string key = get_engine_key(cfg, engine, prompts.env); !key.empty()) {
    log->info("рушій: {} ({})", engine.name, engine.model);
    return key;
  }

  if (engine.id != "groq") {
    prompts.print("[!] Для рушія «" + engine.name + "» не вказано ключ (" + engine.key_field + " у config.json).");
    prompts.print("    Відкрий Налаштування → Рушій і встав ключ, або поверни \"engine\": \"groq\".");
    std::string groq = trim_copy(cfg.get_string("groq_api_key"));
    // The environment is asked only when the config holds no Groq key, so the config wins if both
    // are set.
    if (groq.empty()) groq = trim_copy(prompts.env("GROQ_API_KEY").value_or(""));
    if (!groq.empty()) {
      prompts.print("    Тимчасово перемикаюсь на Groq.");
      // For this run only: a later save of any setting must not make the switch permanent.
      cfg.set_for_run("engine", "groq");
      return groq;
    }
  }

  const OnboardingResult result = prompts.onboarding ? prompts.onboarding() : OnboardingResult{};
  // A mode with an empty value counts as no answer and falls through to the console prompt. In
  // cloud mode the value is the account token, and it is returned as the key.
  if (result.mode == "cloud" && !result.value.empty()) {
    cfg.set("engine", "dorlix");
    cfg.set("cloud_token", result.value);
    cfg.set("cloud_sync_enabled", false);
    save_or_log(cfg);
    prompts.print("[+] Акаунт створено, працюємо через Dorlix Cloud (" + config_path_text(cfg) + ")");
    return result.value;
  }
  if (result.mode == "groq" && !result.value.empty()) {
    cfg.set("engine", "groq");
    cfg.set("groq_api_key", result.value);
    // Onboarding can bring a cloud token along with the Groq key. It is stored beside the key, but
    // the engine stays groq.
    if (!result.token.empty()) {
      cfg.set("cloud_token", result.token);
      cfg.set("cloud_sync_enabled", false);
    }
    save_or_log(cfg);
    prompts.print("[+] Ключ збережено в " + config_path_text(cfg));
    return result.value;
  }

  prompts.print("");
  prompts.print("Потрібен Groq API ключ (безкоштовно):");
  prompts.print(std::string("  1. Відкрий ") + GROQ_CONSOLE_KEYS_URL + " і увійди.");
  prompts.print("  2. Натисни «Create API Key» — ключ починається з «" + std::string(GROQ_KEY_PREFIX) + "».");
  prompts.print("  3. Встав його сюди.");
  prompts.print("");
  // A missing reader, no input and a blank line all end as an empty key.
  const std::string key = trim_copy(prompts.read_line ? prompts.read_line("Groq API key: ").value_or("") : "");
  if (key.empty()) {
    prompts.print("[!] Без ключа працювати не можу. Вихід.");
    log->warn("no key given at the console prompt: ending with status 1");
    // Thrown before any setting is changed here, so giving up at the prompt leaves the config as
    // it was.
    throw StartupExit(1);
  }
  // The engine is set together with the key, since the configured one may be another; otherwise
  // the config would still name the engine that had no key.
  cfg.set("engine", "groq");
  cfg.set("groq_api_key", key);
  save_or_log(cfg);
  prompts.print("[+] Ключ збережено в " + config_path_text(cfg));
  return key;
}

}  // namespace dorlix
