// A meeting recorded on the rig's sound server (speech into the virtual microphone and the
// speaker), stopped, re-transcribed with speakers against loopback fakes, summarised and exported.
#include "core/config.h"
#include "meeting/captures.h"
#include "meeting/kept_recordings.h"
#include "meeting/session.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "transcript/export.h"
#include "transcript/transcript_files.h"
#include "transcript/transcript_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

namespace fs = std::filesystem;
using test::Received;

// The rate is the 32-bit little-endian number at byte 24 of a plain RIFF/WAVE header, so 28 bytes
// are the least that hold it. A shorter upload gives 0, which no comparison below accepts. memcpy
// avoids a misaligned read but keeps the host's byte order, so this relies on a little-endian
// machine.
std::uint32_t wav_rate_of(const std::string& wav) {
  std::uint32_t rate = 0;
  if (wav.size() >= 28) std::memcpy(&rate, wav.data() + 24, 4);
  return rate;
}

// Builds a spoken token of the diarizing service's answer, with times in seconds. The spacing
// tokens are written out by hand below because they carry neither a speaker nor times.
Json word(const std::string& text, const std::string& speaker, double start, double end) {
  return Json{{"text", text}, {"type", "word"}, {"speaker_id", speaker}, {"start", start}, {"end", end}};
}

TEST(FinishOnRig, RecordedMeetingIsRewrittenSummarisedAndExported) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null && command -v pacat >/dev/null") != 0)
    GTEST_SKIP() << "espeak-ng, sox or pacat missing";
  test::TempDir dir;
  const std::string mic_raw = (dir / "mic.raw").string();
  const std::string spk_wav = (dir / "spk.wav").string();
  // Raw audio has no header, so the format sox writes here (16 kHz, mono, signed 16-bit) has to
  // match the options given to pacat further down.
  ASSERT_EQ(
      std::system(("espeak-ng -v uk 'Привіт усім, почнімо зустріч' -w '" + (dir / "m.wav").string() + "' && sox '" +
                   (dir / "m.wav").string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + mic_raw + "'")
                      .c_str()),
      0);
  ASSERT_EQ(std::system(("espeak-ng -v uk 'Добрий день. Так, домовились.' -w '" + spk_wav + "'").c_str()), 0);

  test::FakeService svc;
  std::mutex mutex;
  std::vector<std::uint32_t> full_pass_rates;
  // Live pieces and the full pass share this endpoint, and a request without response_format is
  // taken for a live piece. The live text differs from the segments below, so the exact comparison
  // after the rewrite would show a live line left behind.
  svc.on("POST", "/openai/v1/audio/transcriptions", [&](const Received& got, httplib::Response& res) {
    if (got.fields.count("response_format") == 0) {  // a live piece
      res.set_content(R"({"text": "живий рядок"})", "application/json");
      return;
    }
    {
      // The handlers run on the fake server's threads, so what they record is guarded by the
      // mutex.
      std::lock_guard lock(mutex);
      full_pass_rates.push_back(wav_rate_of(got.files.at("file").content));
    }
    // The second segment (9.9 to 11.0) repeats in the microphone what the speaker says from 9.0 to
    // 11.0. It differs in case and punctuation, and the merge still has to drop it as an echo.
    res.set_content(R"({"segments": [{"start": 3.2, "end": 4.5, "text": "Привіт усім."},
                                     {"start": 9.9, "end": 11.0, "text": "так, домовились"}]})",
                    "application/json");
  });
  std::string diarized_wav;
  svc.on("POST", "/v1/speech-to-text", [&](const Received& got, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      diarized_wav = got.files.at("file").content;
    }
    // speaker_1 talks first and speaker_0 second. The expected text calls them 1 and 2, so the
    // numbering follows the order of appearance and not the service's ids.
    const Json words =
        Json::array({word("Добрий", "speaker_1", 1.0, 1.4), Json{{"text", " "}, {"type", "spacing"}},
                     word("день.", "speaker_1", 1.5, 1.9), word("Так,", "speaker_0", 9.0, 9.5),
                     Json{{"text", " "}, {"type", "spacing"}}, word("домовились.", "speaker_0", 9.6, 11.0)});
    res.set_content(dump_json(Json{{"words", words}}), "application/json");
  });
  svc.reply("POST", "/openai/v1/chat/completions", 200,
            R"({"choices": [{"message": {"content": "## Суть\nДомовились.\n- пілот"}}]})");

  Config cfg;
  cfg.set("groq_base_url", svc.url());
  cfg.set("elevenlabs_base_url", svc.url());
  cfg.set("elevenlabs_api_key", "xi_key");
  std::vector<std::string> console;
  MeetingSession::Options options;
  options.console = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    console.push_back(line);
  };
  // The three empty arguments are the line, status and partial callbacks, which this test does not
  // need.
  MeetingSession session(cfg, "gsk_test", {}, {}, {}, dir / "transcripts", default_capture_factory(), options);
  session.start();
  ASSERT_NE(session.system(), nullptr) << "the rig's speaker monitor";
  // The microphone is fed from its own thread so that both sources sound at the same time. pacat
  // and paplay return when their file has been played, so after the join both phrases are out.
  std::thread mic(
      [&] { std::system(("pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + mic_raw + "'").c_str()); });
  std::system(("paplay -d spk '" + spk_wav + "'").c_str());
  mic.join();
  // Gives the tail of the sound time to reach the captures before they stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path path = session.stop();
  // Paths, rate and size are taken now because the successful rewrite deletes the spools. The size
  // is halved because a sample takes two bytes.
  const fs::path mic_spool = session.mic()->spool_path();
  const fs::path system_spool = session.system()->spool_path();
  const int system_rate = session.system()->sample_rate();
  const auto system_samples = fs::file_size(system_spool) / 2;
  ASSERT_GT(system_samples, 0u);

  ASSERT_TRUE(session.post_process_transcript().rewritten());
  EXPECT_EQ(full_pass_rates, (std::vector<std::uint32_t>{16000}));  // the microphone; the system went to ElevenLabs
  EXPECT_EQ(wav_rate_of(diarized_wav), 16000u);
  // A 44-byte header precedes two-byte samples. The length has to scale with the rate: 96000
  // samples at 48000 Hz become 96000 * 16000 / 48000 = 32000. Multiplying first keeps the integer
  // division from losing precision early.
  EXPECT_EQ((diarized_wav.size() - 44) / 2, system_samples * 16000 / static_cast<std::uint64_t>(system_rate));
  // The comparison starts after the first blank line, which skips the title with its changing
  // date. Times are cut to whole seconds, so 3.2 is shown as 00:03.
  EXPECT_EQ(test::read_file(path).substr(test::read_file(path).find("\n\n") + 2),
            "_(транскрипт переоброблено після зустрічі для якості; live-версію збережено в meeting_*.draft.md)_\n\n"
            "**Співрозмовник 1** *[00:01]*: Добрий день.\n\n"
            "**Я** *[00:03]*: Привіт усім.\n\n"
            "**Співрозмовник 2** *[00:09]*: Так, домовились.\n\n");  // the microphone's echo is gone
  EXPECT_FALSE(fs::exists(mic_spool));
  EXPECT_FALSE(fs::exists(system_spool));
  EXPECT_FALSE(fs::exists(system_spool.string() + ".16k.wav"));
  EXPECT_FALSE(has_kept_recordings(path));

  // The finishing writes the notes, then the summary.
  append_notes_section(path, "Передзвонити\nу вівторок");
  // The notes are passed again for the prompt only, since their section is already in the file.
  // The parse below finds them once and finds three spoken lines, so neither notes nor summary is
  // read as dialogue.
  ASSERT_EQ(session.finalize_with_summary("Передзвонити\nу вівторок"), "## Суть\nДомовились.\n- пілот");
  const ParsedTranscript parsed = parse_transcript_md(test::read_file(path));
  ASSERT_EQ(parsed.lines.size(), 3u);
  EXPECT_EQ(parsed.notes, "Передзвонити\nу вівторок");

  export_transcript(path, "md", dir / "out.md");
  EXPECT_EQ(test::read_file(dir / "out.md"), test::read_file(path));
  export_transcript(path, "json", dir / "out.json");
  const Json json = Json::parse(test::read_file(dir / "out.json"));
  std::vector<std::string> keys;
  // The order of the keys is checked too. "title" before "sentences" is not alphabetical, so it
  // has to survive both the export and the parse.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "app_version", "title", "sentences", "summary", "notes"}));
  export_transcript(path, "docx", dir / "out.docx");
  // A failed assert or import in the script gives a non-zero exit status, which fails the test. In
  // the script p[0] is the title and p[2] the second spoken line, so the remark about the rewrite
  // gets no paragraph of its own.
  if (fs::exists("/usr/bin/python3")) {
    const std::string script =
        "import docx,sys\nd=docx.Document(sys.argv[1])\np=d.paragraphs\n"
        "assert p[0].style.name=='Heading 1', p[0].style.name\n"
        "r=p[2].runs\nassert r[0].text=='Я [00:03]: ' and r[0].bold and r[1].text=='Привіт усім.'\n"
        "assert p[2].paragraph_format.space_after.pt==6\n"
        "h=[x.text for x in p if x.style.name=='Heading 2']\nassert h==['Особисті нотатки','Summary'], h\n"
        "t=[(x.text,x.style.name) for x in p[-3:]]\n"
        "assert t==[('Суть','Heading 3'),('Домовились.','Normal'),('пілот','List Bullet')], t\n";
    test::write_file(dir / "check.py", script);
    EXPECT_EQ(
        std::system(
            ("/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + (dir / "out.docx").string() + "'").c_str()),
        0);
  }
}

}  // namespace
}  // namespace dorlix
