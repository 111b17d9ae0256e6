// The local clean-up runs on every dictation before the paste, so it must stay far below what a
// user notices. A long dictation is about 2,000 words.
#include "core/config.h"
#include "text/custom_words.h"
#include "text/polish.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <string>
#include <vector>

namespace {

// Mixed Ukrainian and English speech with the things the rules exist for: fillers, stutters,
// misheard names, replacement words, line breaks.
std::string transcript(int words) {
  // Built once and reused by later calls. An entry listed twice, such as "так," or "the", is drawn
  // twice as often.
  static const std::vector<std::string> vocabulary = {
      "я",        "думаю",    "що",    "ми",       "можемо",   "зробити", "demo",      "для",     "клієнта",
      "ммм",      "ну",       "тіпа",  "the",      "pipeline", "is",      "ready",     "for",     "review",
      "лінкедін", "телеграм", "грок",  "бант",     "так,",     "так,",    "так.",      "you",     "know",
      "напиши",   "в",        "чат",   "завтра",   "зранку",   "еее",     "follow-up", "аутріч",  "ставба",
      "і",        "ще",       "одне",  "питання?", "please",   "check",   "the",       "numbers", "uh",
      "ага",      "добре.",   "шатна", "Holmtrek", "як",       "би",      "ICP",       "meeting", "notes",
  };
  std::string out;
  unsigned state = 12345;
  for (int i = 0; i < words; ++i) {
    // The seed is fixed, so every call with the same count returns the same text and runs can be
    // compared. The index comes from the upper bits, since the low ones of this generator repeat
    // quickly.
    state = state * 1103515245u + 12345u;
    out += vocabulary[(state >> 16) % vocabulary.size()];
    // Every 40th word ends a line: indices 39, 79 and so on. 2000 words make 50 lines, and the
    // text ends with a separator in any case.
    out += (i % 40 == 39) ? "\n" : " ";
  }
  return out;
}

std::vector<std::string> fifty_custom_words() {
  std::vector<std::string> words = {"Nuvel.systems", "NUVEL",     "Holmtrek", "BANT",   "ICP",      "LinkedIn",
                                    "Telegram",      "Groq",      "Whisper",  "Claude", "povolení", "stanovisko",
                                    "rozhodnutí",    "kolaudace", "hygiena",  "stavba", "šatna"};
  const std::vector<std::string> more = {
      "Kubernetes", "PostgreSQL", "Grafana",   "Prometheus", "Terraform",  "Ansible",    "Jenkins",
      "GitLab",     "Figma",      "Notion",    "Jira",       "Confluence", "Salesforce", "HubSpot",
      "Pipedrive",  "Zapier",     "Airtable",  "Miro",       "Loom",       "Calendly",   "Stripe",
      "Twilio",     "SendGrid",   "Mailchimp", "Webflow",    "Vercel",     "Netlify",    "Supabase",
      "Firebase",   "Cloudflare", "Datadog",   "Sentry",     "Intercom"};
  // 17 words plus 33 make the fifty. None of the 33 occurs in the transcript's vocabulary, so they
  // mostly add the cost of looking for words that are not there.
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The settings and the text are made before the loop, so only the polishing is timed.
void BM_PolishText(benchmark::State& state) {
  dorlix::Config cfg;  // the defaults: fillers, stutters, 17 custom words, 14 replacements
  const std::string text = transcript(2000);
  for (auto _ : state) benchmark::DoNotOptimize(dorlix::polish_text(text, cfg, "uk"));
}
BENCHMARK(BM_PolishText)->Unit(benchmark::kMillisecond);

void BM_ApplyCustomWords50(benchmark::State& state) {
  // The list is passed directly, without a Config, which isolates this one step from the rest of
  // the clean-up.
  const auto words = fifty_custom_words();
  const std::string text = transcript(2000);
  for (auto _ : state) benchmark::DoNotOptimize(dorlix::apply_custom_words(text, words));
}
BENCHMARK(BM_ApplyCustomWords50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The application object has to outlive all benchmark runs, which is why main is written out
  // here.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
