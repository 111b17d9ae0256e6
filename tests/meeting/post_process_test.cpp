/*
 * Checks the pass that runs after a meeting and replaces the live transcript with one recognised
 * from the recordings. The first tests take its steps one at a time on literal data: downsampling,
 * grouping words into speaker turns, removing echo and rewriting the text. The fixture tests then
 * run the whole pass against a loopback server: record() stops a meeting and writes the spools,
 * set_groq() chooses the recogniser's answer, and a pass is followed through requests, pauses,
 * console lines and the files left in the folder. Handlers and progress callbacks can run off the
 * test's thread, so the state they share is kept behind a mutex.
 */
#include "audio/journal.h"
#include "core/threads.h"
#include "meeting/kept_recordings.h"
#include "meeting/post_process.h"
#include "transcript/transcript_files.h"
#include "session_fixture.h"
#include "transcript/export.h"
#include "transcript/transcript_parser.h"

#include <gtest/gtest.h>

#include <QString>

#include <cmath>
#include <system_error>

namespace dorlix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Received;
using test::SessionTest;
using test::STT_PATH;
using test::wav_rate;
using test::wav_samples;

constexpr const char* EL_PATH = "/v1/speech-to-text";
// Stands between the heading and the first line of a rewritten transcript. The blank line at its
// end lets the tests append the expected lines directly.
const std::string NOTE =
    "_(транскрипт переоброблено після зустрічі для якості; live-версію збережено в meeting_*.draft.md)_\n\n";

// A sine with a period of about 126 samples, the same on each run. Neighbouring samples differ, so
// a shifted, repeated or skipped stretch shows up in a comparison, which a constant signal would
// hide.
std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  return out;
}

// Appends the samples as raw bytes, two for each. The fatal assertion needs a void function and
// leaves only this helper, so the calling test goes on after a failed write.
void write_spool(const fs::path& path, int rate, const std::vector<std::int16_t>& samples) {
  create_journal(path, rate);
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  ASSERT_TRUE(append_journal(path, bytes, 0));
}

// A recogniser's answer in the verbose form. The lines are built from the segments, so the
// top-level text is a filler that must never turn up in a transcript.
std::string segments_answer(const std::vector<std::tuple<double, double, std::string>>& segments) {
  Json list = Json::array();
  for (const auto& [start, end, text] : segments) list.push_back(Json{{"start", start}, {"end", end}, {"text", text}});
  return dump_json(Json{{"text", "…"}, {"segments", list}});
}

Json word(const std::string& text, const std::string& speaker, double start, double end) {
  return Json{{"text", text}, {"type", "word"}, {"speaker_id", speaker}, {"start", start}, {"end", end}};
}
// Carries neither speaker nor times, unlike word(), so grouping has to take it without ending the
// turn or moving its bounds.
Json spacing() { return Json{{"text", " "}, {"type", "spacing"}}; }

// The output length is the input length × 16000 / rate, rounded down, and its samples are spread
// from the first input sample to the last. Five samples at 20 kHz give four, at positions 0, 1.33,
// 2.67 and 4: the values −13.3 and −26.7 become −13 and −26. Two samples at 48 kHz give 0.67,
// hence none. Input at 16 kHz or below, and empty input, keeps its own rate.
TEST(Downsample, InterpolatesOverTheWholeRecording) {
  const struct {
    const char* what;
    std::vector<std::int16_t> in;
    int rate;
    std::vector<std::int16_t> out;
    int out_rate;
  } cases[] = {
      {"16 kHz stays", {1, 2, 3}, 16000, {1, 2, 3}, 16000},
      {"a lower rate stays", {1, 2, 3}, 8000, {1, 2, 3}, 8000},
      {"nothing", {}, 48000, {}, 48000},
      {"fractions truncate toward zero", {0, -10, -20, -30, -40}, 20000, {0, -13, -26, -40}, 16000},
      {"both ends kept", {100, 7, 7, 7, 7, 200}, 32000, {100, 7, 200}, 16000},
      {"one output sample is the first", {-5, 9, 9}, 48000, {-5}, 16000},
      {"too short for one sample", {4, 4}, 48000, {}, 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Downsampled got = _downsample_16k(c.in, c.rate);
    EXPECT_EQ(got.samples, c.out);
    EXPECT_EQ(got.rate, c.out_rate);
  }
}

TEST(Downsample, StreamedFromFileMatchesTheWholeInMemory) {
  test::TempDir dir;
  // Longer than one read block, at a rate that does not divide evenly.
  const std::vector<std::int16_t> samples = tone(300007);
  // 300007 samples at 44.1 kHz come to 108846.08 at 16 kHz, so 108846 are expected. Nearly every
  // output sample falls between two input samples, and a pair split by a block boundary must still
  // be interpolated as one.
  write_spool(dir / "s.pcm.part", 44100, samples);
  const ChannelAudio wav =
      downsample_to_wav({dir / "s.pcm.part", 0, samples.size(), 44100}, dir / "s.pcm.part.16k.wav");
  const std::string bytes = read_file(wav.path);
  const Downsampled expected = _downsample_16k(samples, 44100);
  // Both counts are asserted before the byte comparison, because memcmp reads as many bytes as
  // they promise.
  ASSERT_EQ(wav.samples, expected.samples.size());
  EXPECT_EQ(wav_rate(bytes), 16000);
  ASSERT_EQ(wav_samples(bytes), expected.samples.size());
  // The samples of a plain PCM WAV file begin after its 44-byte header.
  EXPECT_EQ(std::memcmp(bytes.data() + 44, expected.samples.data(), expected.samples.size() * 2), 0);
}

// A turn ends when the speaker changes or the pause is too long. From 1.0 to 2.0 s the turn goes
// on; from 2.5 to 4.0 s a new one opens under the same number. Numbers follow the order of
// speaking, not the service's ids, so speaker_1 becomes 1 by talking first. A missing start counts
// as 0 and a missing end as the word's start. An empty word adds no text but still moves the end,
// here to 0.6. A run of one repeated letter shrinks to three.
TEST(Diarization, WordsGroupIntoTurnsNumberedByFirstAppearance) {
  const struct {
    const char* what;
    Json words;
    std::vector<std::tuple<double, double, std::string, std::string>> out;
  } cases[] = {
      {"speakers numbered as they first speak",
       Json::array({word("Добрий", "speaker_1", 0.5, 0.9), spacing(), word("день.", "speaker_1", 1.0, 1.4),
                    word("Так.", "speaker_0", 1.5, 1.8), word("Ну", "speaker_1", 2.0, 2.2)}),
       {{0.5, 1.4, "Добрий день.", "Співрозмовник 1"},
        {1.5, 1.8, "Так.", "Співрозмовник 2"},
        {2.0, 2.2, "Ну", "Співрозмовник 1"}}},
      {"a pause over 1.2 s opens a new turn, 1.0 s does not",
       Json::array({word("раз", "speaker_0", 0.0, 1.0), word("два", "speaker_0", 2.0, 2.5),
                    word("три", "speaker_0", 4.0, 4.5)}),
       {{0.0, 2.5, "раз два", "Співрозмовник 1"}, {4.0, 4.5, "три", "Співрозмовник 1"}}},
      {"no blank after an apostrophe, a hyphen or a blank",
       Json::array({word("п'", "speaker_0", 0, 0.1), word("ять", "speaker_0", 0.1, 0.2),
                    word("-", "speaker_0", 0.2, 0.3), word("то", "speaker_0", 0.3, 0.4), spacing(),
                    word("так", "speaker_0", 0.4, 0.5), word("", "speaker_0", 0.5, 0.6)}),
       {{0, 0.6, "п'ять -то так", "Співрозмовник 1"}}},
      {"spacing first, items without speaker or times",
       Json::array({spacing(), Json{{"text", "агов"}}, Json{{"text", "ще"}, {"start", 0.5}}}),
       {{0, 0.5, "агов ще", "Співрозмовник 1"}}},
      {"only spacing", Json::array({spacing(), spacing()}), {}},
      {"a blank turn is dropped and numbers nobody",
       Json::array({word(" ", "speaker_3", 0, 0.1), word("ааааааааааааа!", "speaker_2", 0.2, 0.5)}),
       {{0.2, 0.5, "ааа!", "Співрозмовник 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The words go through a serialised HTTP answer, so the parsing in elevenlabs_words() is
    // tested along with the grouping.
    HttpResponse response{200, dump_json(Json{{"words", c.words}}), {}};
    const auto got = diarized_segments(elevenlabs_words(response));
    // Fatal, since the loop below indexes the expected turns by the number of turns received.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].start, std::get<0>(c.out[i]));
      EXPECT_DOUBLE_EQ(got[i].end, std::get<1>(c.out[i]));
      EXPECT_EQ(got[i].text, std::get<2>(c.out[i]));
      EXPECT_EQ(got[i].speaker, std::get<3>(c.out[i]));
    }
  }
}

// Blank means any Unicode white space here, not just the ASCII kind. The service may credit such a
// blank to a speaker of its own: taken as speech, it would split a sentence in two or use up a
// number, and the first real speaker would become 2.
TEST(Diarization, UnicodeWhiteSpaceIsBlank) {
  // An em space as the separator itself. It is kept as it came, and the next word must not get an
  // ordinary blank on top of it.
  const Json em_space_spacing = Json{{"text", "\u2003"}, {"type", "spacing"}};
  const struct {
    const char* what;
    Json words;
    std::vector<std::tuple<std::string, std::string>> out;
  } cases[] = {
      {"an em space credited to another speaker splits no turn",
       Json::array({word("Добрий", "speaker_0", 0.0, 0.4), word("\u2003", "speaker_1", 0.5, 0.6),
                    word("день", "speaker_0", 0.7, 1.0)}),
       {{"Добрий\u2003день", "Співрозмовник 1"}}},
      {"a turn of only an em space is no segment",
       Json::array({word("\u2003", "speaker_5", 0.0, 0.2), word("так", "speaker_2", 0.3, 0.5)}),
       {{"так", "Співрозмовник 1"}}},
      {"no-break spaces around the words go",
       Json::array({word("\u00a0привіт", "speaker_0", 0.0, 0.4), word("всім\u00a0\u202f", "speaker_0", 0.5, 0.9)}),
       {{"привіт всім", "Співрозмовник 1"}}},
      {"after a Unicode blank no other blank is added",
       Json::array({word("раз", "speaker_0", 0.0, 0.2), em_space_spacing, word("два", "speaker_0", 0.3, 0.5)}),
       {{"раз\u2003два", "Співрозмовник 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response{200, dump_json(Json{{"words", c.words}}), {}};
    const auto got = diarized_segments(elevenlabs_words(response));
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, std::get<0>(c.out[i]));
      EXPECT_EQ(got[i].speaker, std::get<1>(c.out[i]));
    }
  }
}

// A long system segment replayed into the microphone loses letters on the way; the frequent
// letters of a long line count as much as the rare ones.
TEST(EchoRemoval, LongEchoThatLostAFifthOfItsCharactersGoes) {
  const std::string system_text =
      "Добрий день усім, почнімо з короткого огляду: минулого тижня ми закрили реліз, клієнт підтвердив бюджет "
      "на наступний квартал, а команда підтримки просить ще два тижні на міграцію старих акаунтів. Пропоную "
      "обговорити ризики, терміни і хто відповідає за комунікацію. Дякую, до зустрічі у четвер о десятій ранку.";
  // One element per character. Cyrillic letters take two bytes in UTF-8, so dropping or cutting by
  // bytes would leave broken letters and a different share of loss.
  const std::u32string chars = QString::fromStdString(system_text).toStdU32String();
  // Guards the premise of the test: if the text is ever shortened, the cases would no longer be
  // about a long line.
  ASSERT_GE(chars.size(), 300u);
  const auto utf8 = [](const std::u32string& s) {
    return QString::fromUcs4(s.data(), static_cast<qsizetype>(s.size())).toStdString();
  };
  std::u32string scattered;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Drops positions 0 and 1 of every ten, so the loss is spread evenly and no long stretch of
    // the original survives unbroken.
    if (i % 10 >= 2) scattered += chars[i];
  }
  const std::size_t fifth = chars.size() / 5;
  const struct {
    const char* what;
    std::string mic;
    bool kept;
  } cases[] = {
      {"two of every ten letters lost", utf8(scattered), false},
      {"the last fifth cut off", utf8(chars.substr(0, chars.size() - fifth)), false},
      {"a fifth lost in the middle", utf8(chars.substr(0, 100) + chars.substr(100 + fifth)), false},
      {"another long remark at the same time",
       "Коротко про продажі: цього місяця ми підписали три нові договори, але два клієнти відклали оплату до "
       "кінця кварталу, тому прошу фінансовий відділ підготувати прогноз на обидва сценарії. Маркетинг готує нову "
       "кампанію, запуск планують на початку травня, якщо встигнуть дизайнери.",
       true},
  };
  // The microphone copy below starts and ends 0.5 s later than this segment in every case, so time
  // never decides: the wording alone makes a line an echo or a remark of its own.
  const std::vector<Segment> system = {{10.0, 30.0, system_text, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_dedupe_echo({{10.5, 30.5, c.mic, ""}}, system).size(), c.kept ? 1u : 0u);
  }
}

TEST(EchoRemoval, MicrophoneRepeatsOfNearbySystemSegmentsGo) {
  // The same phrase is said at 9 s and at 40 s, so each microphone repeat has to be matched by
  // time as well as by text.
  const std::vector<Segment> system = {
      {0.0, 2.0, "Добрий день.", ""}, {9.0, 11.0, "Так, домовились.", ""}, {40.0, 41.0, "Так, домовились.", ""}};
  const std::vector<Segment> mic = {{10.0, 11.5, "так, домовились", ""},
                                    {20.0, 21.5, "так, домовились", ""},
                                    {30.0, 31.0, "", ""},
                                    {42.9, 44.0, "ТАК, ДОМОВИЛИСЬ", ""},
                                    {43.1, 44.0, "так, домовились", ""}};
  // The lines at 10.0 and 42.9 go: the first overlaps its source, the second starts 1.9 s after
  // 41.0, and neither letter case nor the missing full stop saves them. The blank line at 30.0
  // goes too, with no echo involved, which is why 0.99 below leaves four of the five.
  const auto kept = _dedupe_echo(mic, system);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_DOUBLE_EQ(kept[0].start, 20.0);  // nothing said near it
  EXPECT_DOUBLE_EQ(kept[1].start, 43.1);  // the system segment ended more than 2 s before
  // Comparison ignores case and punctuation, but a kept line comes out exactly as it was
  // recognised.
  EXPECT_EQ(kept[0].text, "так, домовились");
  // A stricter threshold keeps the near copy.
  EXPECT_EQ(_dedupe_echo(mic, system, 0.99).size(), 4u);
}

// Fractions are cut, not rounded, so 3599.99 stays 59:59 and does not turn into an hour. From 3600
// s on an unpadded hour is put in front: 3930.5 is 1 h, 5 min and 30 s. A negative offset becomes
// 00:00. The parser must give either form back unchanged, or a rewritten transcript could not be
// read again.
TEST(Rewrite, OffsetsReadBackInEitherForm) {
  const struct {
    double seconds;
    const char* stamp;
  } cases[] = {{0, "00:00"},        {3.99, "00:03"},     {462.9, "07:42"}, {3599.99, "59:59"},
               {3930.5, "1:05:30"}, {36000, "10:00:00"}, {-1, "00:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(offset_stamp(c.seconds), c.stamp) << c.seconds;
    const auto parsed = parse_transcript_md(std::string("**Я** *[") + c.stamp + "]*: так\n");
    ASSERT_EQ(parsed.lines.size(), 1u);
    EXPECT_EQ(parsed.lines[0].time, c.stamp);
  }
}

TEST(Rewrite, MergesByStartMicrophoneFirstUnderTheLiveHeader) {
  // Three lines share the start 5.0: the two from the microphone come first, in their own order,
  // then the system's. The blank one at 7.0 is left out.
  const std::vector<Segment> mic = {{5.0, 6.0, "два", ""}, {5.0, 6.0, "три", ""}, {7.0, 8.0, "", ""}};
  // A segment that names its speaker is written under that name; an empty speaker falls back to
  // the channel's label.
  const std::vector<Segment> system = {{1.0, 2.0, "один", ""}, {5.0, 6.0, "чотири", "Співрозмовник 2"}};
  const std::string body = NOTE + "**Зустріч** *[00:01]*: один\n\n**Я** *[00:05]*: два\n\n**Я** *[00:05]*: три\n\n" +
                           "**Співрозмовник 2** *[00:05]*: чотири\n\n";
  // The live line with its clock time gives way to lines stamped with offsets into the recording;
  // the heading stays.
  EXPECT_EQ(
      rewritten_transcript("# Зустріч 2025-03-14_09-05\n\n**Я** *[09:05:03]*: живе\n\n", mic, system, "Я", "Зустріч"),
      "# Зустріч 2025-03-14_09-05\n\n" + body);
  // Without a heading in the live text a plain one is put in, so the result still starts with one.
  EXPECT_EQ(rewritten_transcript("**Я** *[09:05:03]*: без заголовка\n\n", mic, system, "Я", "Зустріч"),
            "# Зустріч\n\n" + body);
  // Windows line ends after the heading become plain ones, the loose text goes, and with no
  // segments the heading and the note are all that is left.
  EXPECT_EQ(rewritten_transcript("# Заголовок\r\n\r\nтекст", {}, {}, "Я", "Зустріч"), "# Заголовок\n\n" + NOTE);
}

// A finished meeting against loopback recognisers; the spools are written by the test, so the
// sizes are exact.
class PostProcessTest : public SessionTest {
 protected:
  // The handler is registered once and looks up the current reply on every request, so a test can
  // change the answer between passes. It needs set_groq() first: calling an empty std::function
  // throws.
  PostProcessTest() {
    cfg.set("elevenlabs_base_url", svc.url());
    svc.on("POST", STT_PATH, [this](const Received& got, httplib::Response& res) {
      std::function<void(const Received&, httplib::Response&)> reply;
      {
        // Only the copy is made under the lock. The reply runs after it is released, so two
        // channels can be answered at once and a reply cannot block a progress callback.
        std::lock_guard lock(mutex);
        reply = groq;
      }
      reply(got, res);
    });
  }

  // Starts and stops a meeting, then puts the recordings where its captures keep them.
  void record(const std::vector<std::int16_t>& mic_samples, const std::vector<std::int16_t>& system_samples) {
    // The session and its captures must exist before their spool paths can be asked for, hence the
    // order. An empty vector writes no spool, so that channel has no audio; record({}, {}) leaves
    // a finished meeting without recordings.
    make().start();
    session->stop();
    if (!mic_samples.empty()) write_spool(mic->spool_path(), 16000, mic_samples);
    // The system channel is written at 48 kHz so that a pass has to downsample it, while the
    // microphone is already at 16 kHz.
    if (!system_samples.empty()) write_spool(system->spool_path(), 48000, system_samples);
  }
  void set_groq(std::function<void(const Received&, httplib::Response&)> reply) {
    std::lock_guard lock(mutex);
    groq = std::move(reply);
  }
  // Speaker separation and plain recognition use different paths on the same server, so requests
  // are counted per path.
  std::vector<Received> requests_to(const std::string& path) {
    std::vector<Received> out;
    for (const Received& got : svc.received()) {
      if (got.path == path) out.push_back(got);
    }
    return out;
  }
  std::vector<std::string> progress_texts() {
    std::lock_guard lock(mutex);
    return progress;
  }
  // Runs the full pass of the stopped session and returns just the result. The collected progress
  // is never cleared, so a second pass in one test adds to it.
  FullPassOutcome::Result pass() {
    return session
        ->post_process_transcript([this](const std::string& text) {
          // Progress can come from the threads of the channels, while the test reads the list from
          // its own.
          std::lock_guard lock(mutex);
          progress.push_back(text);
        })
        .result;
  }
  // False covers every other result, failed and no audio alike; a test that has to tell them apart
  // uses pass() or the whole outcome.
  bool post_process() { return pass() == FullPassOutcome::Result::rewritten; }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "transcripts"))
      names.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing of the recording is left in the folder: the transcript, its id and its live draft.
  void expect_no_audio_left() {
    // The whole listing is compared, so a forgotten spool, kept recording or temporary WAV makes
    // it fail.
    EXPECT_EQ(folder(), (std::vector<std::string>{"meeting_2025-03-14_09-05.draft.md", "meeting_2025-03-14_09-05.id",
                                                  "meeting_2025-03-14_09-05.md"}));
  }

  // Read on the server's threads and replaced by the test: touch it only with the mutex held.
  std::function<void(const Received&, httplib::Response&)> groq;
  std::vector<std::string> progress;
};

TEST_F(PostProcessTest, LongMicrophoneGoesInPartsWithOffsets) {
  cfg.set("meeting", Json{{"model", "whisper-large-v3-turbo"}});
  // 1500 s × 16000 samples, two bytes each. There is no system spool, so every request below
  // belongs to the microphone.
  record(std::vector<std::int16_t>(24000000, 7), {});  // 25 minutes, 48,000,000 bytes
  set_groq([](const Received&, httplib::Response& res) {
    res.set_content(segments_answer({{1.0, 2.5, " частина "}}), "application/json");
  });
  ASSERT_TRUE(post_process());

  const auto sent = requests_to(STT_PATH);
  ASSERT_EQ(sent.size(), 3u);
  // A full part is 10485760 samples, 20 MiB of audio or 655.36 s; the last takes the remaining
  // 3028480. Checking by index also fixes the order of sending, on which the offsets and the
  // progress numbers depend.
  const std::size_t part_samples[] = {10485760, 10485760, 3028480};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& wav = sent[i].files.at("file").content;
    EXPECT_EQ(wav_rate(wav), 16000);
    EXPECT_EQ(wav_samples(wav), part_samples[i]);
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer gsk_test");
    // The whole map is compared, so an extra field fails the test as surely as a missing one.
    EXPECT_EQ(sent[i].fields, (std::map<std::string, std::string>{{"model", "whisper-large-v3-turbo"},
                                                                  {"temperature", "0"},
                                                                  {"language", "uk"},
                                                                  {"prompt", "Дорлікс, Groq"},
                                                                  {"response_format", "verbose_json"}}));
  }
  EXPECT_EQ(progress_texts(), (std::vector<std::string>{"Чистовий транскрипт: твій голос: частина 1/3…",
                                                        "Чистовий транскрипт: твій голос: частина 2/3…",
                                                        "Чистовий транскрипт: твій голос: частина 3/3…"}));
  // 1 s into each part: 655.36 s and 1310.72 s later.
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n" + NOTE + "**Я** *[00:01]*: частина\n\n" +
                              "**Я** *[10:56]*: частина\n\n**Я** *[21:51]*: частина\n\n");
  const auto console_seen = console_lines();
  // 48,000,000 bytes / 1024 is 46875.
  EXPECT_NE(std::find(console_seen.begin(), console_seen.end(),
                      "[...] post-process: транскрибую mic (46875 KB) + system (0 KB)..."),
            console_seen.end());
  expect_no_audio_left();
}

TEST_F(PostProcessTest, SpeakersAreSeparatedAndEchoRemoved) {
  // The blanks around the key have to go before it is sent; the header check below expects it
  // without them.
  cfg.set("elevenlabs_api_key", " xi_key ");
  // The channels differ in length, 20 s and 31 s, so the sample count of a request tells which one
  // was sent.
  record(tone(16000 * 20), tone(48000 * 31));
  // Changed after the meeting was stopped, and the pass must still send this language.
  session->set_language("en");
  set_groq([](const Received& got, httplib::Response& res) {
    // One segment for each fate: 3.0 and 25.0 stay, 10.0 repeats what speaker_0 says from 9.0 to
    // 11.0, and 27.0 is blank. The console therefore counts four before the echo is removed and
    // two after.
    res.set_content(
        segments_answer(
            {{3.0, 4.0, "Привіт усім."}, {10.0, 11.5, "так, домовились"}, {25.0, 26.0, "Дякую."}, {27.0, 28.0, "   "}}),
        "application/json");
    EXPECT_EQ(wav_samples(got.files.at("file").content), 16000u * 20);
  });
  svc.reply(
      "POST", EL_PATH, 200,
      dump_json(Json{{"words", Json::array({word("Добрий", "speaker_1", 1.0, 1.4), spacing(),
                                            word("день.", "speaker_1", 1.5, 1.9), word("Так,", "speaker_0", 9.0, 9.5),
                                            spacing(), word("домовились.", "speaker_0", 9.6, 11.0), spacing(),
                                            word("Бувай.", "speaker_1", 12.0, 12.5)})}}));
  ASSERT_TRUE(post_process());

  // Lines of both channels are interleaved by start. speaker_1 talks first and becomes 1, keeping
  // that number when it returns at 12.0 after speaker_0.
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n" + NOTE +
                              "**Співрозмовник 1** *[00:01]*: Добрий день.\n\n"
                              "**Я** *[00:03]*: Привіт усім.\n\n"
                              "**Співрозмовник 2** *[00:09]*: Так, домовились.\n\n"
                              "**Співрозмовник 1** *[00:12]*: Бувай.\n\n"
                              "**Я** *[00:25]*: Дякую.\n\n");
  const auto diarize = requests_to(EL_PATH);
  ASSERT_EQ(diarize.size(), 1u);
  EXPECT_EQ(diarize[0].header("xi-api-key"), "xi_key");
  EXPECT_EQ(diarize[0].fields, (std::map<std::string, std::string>{
                                   {"model_id", "scribe_v1"}, {"diarize", "true"}, {"language_code", "en"}}));
  const std::string& wav = diarize[0].files.at("file").content;
  EXPECT_EQ(wav_rate(wav), 16000);
  EXPECT_EQ(wav_samples(wav), 16000u * 31);     // the whole channel in one request
  EXPECT_EQ(requests_to(STT_PATH).size(), 1u);  // the microphone only
  const auto console_seen = console_lines();
  for (const char* line :
       {"[...] діаризую системний канал (ElevenLabs)...", "[...] діаризація: 2 співрозмовник(ів), 3 реплік",
        "[...] mic=4 сегментів, system=3, видаляю луна-дублі...",
        "[...] після дедуплікації: mic=2 (було 4)"}) {  // the echo and the blank one
    EXPECT_NE(std::find(console_seen.begin(), console_seen.end(), line), console_seen.end()) << line;
  }
  const auto texts = progress_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Чистовий транскрипт: розділяю голоси співрозмовників…"),
            texts.end());
  expect_no_audio_left();

  // The finished file takes its closing sections, parses back and exports.
  svc.reply("POST", "/openai/v1/chat/completions", 200,
            R"({"choices": [{"message": {"content": "## Суть\nПілот.\nДалі — договір."}}]})");
  // The finishing writes the notes, then the summary.
  append_notes_section(session->transcript_path(), "Ціна 5k");
  // The summary has a heading of its own inside. It must come back whole from the parser and not
  // end at that heading or run into the notes.
  ASSERT_EQ(session->finalize_with_summary("Ціна 5k"), "## Суть\nПілот.\nДалі — договір.");
  const auto parsed = parse_transcript_md(transcript());
  ASSERT_EQ(parsed.lines.size(), 5u);
  EXPECT_EQ(parsed.lines[2].speaker, "Співрозмовник 2");
  EXPECT_EQ(parsed.lines[2].time, "00:09");
  EXPECT_EQ(parsed.notes, "Ціна 5k");
  EXPECT_EQ(parsed.summary, "## Суть\nПілот.\nДалі — договір.");
  export_transcript(session->transcript_path(), "md", dir / "out.md");
  // Export to Markdown is a byte-for-byte copy, closing sections included.
  EXPECT_EQ(read_file(dir / "out.md"), transcript());
}

TEST_F(PostProcessTest, FailedSpeakerSeparationFallsBackToTheSystemLabel) {
  cfg.set("elevenlabs_api_key", "xi_key");
  record({}, tone(48000 * 3));
  // On the fallback the system channel goes to the plain recogniser, downsampled like any other.
  // Its segment names no speaker, so the line gets the channel's label without a number.
  set_groq([](const Received& got, httplib::Response& res) {
    EXPECT_EQ(wav_rate(got.files.at("file").content), 16000);
    res.set_content(segments_answer({{0.2, 1.0, "Алло"}}), "application/json");
  });
  // Refusal, server error, a body that is not JSON, an empty word list and no word list: none of
  // them may fail the pass, since the audio can still be recognised without speakers.
  const struct {
    int status;
    std::string body;
  } failures[] = {{401, "{}"}, {500, "{}"}, {200, "<html>"}, {200, R"({"words": []})"}, {200, R"({"text": "x"})"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    // A successful pass removes the recording, so every round after the first needs a new one.
    if (!fs::exists(system->spool_path())) write_spool(system->spool_path(), 48000, tone(48000 * 3));
    // The round before has rewritten the transcript; starting from the bare heading keeps the
    // rounds independent.
    test::write_file(session->transcript_path(), "# Зустріч 2025-03-14_09-05\n\n");
    svc.reply("POST", EL_PATH, f.status, f.body);
    ASSERT_TRUE(post_process());
    EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n" + NOTE + "**Зустріч** *[00:00]*: Алло\n\n");
  }
  const auto console_seen = console_lines();
  // Five rounds fell back but only three lines are expected, so a fallback alone does not mean
  // that a failure was logged.
  EXPECT_EQ(std::count_if(console_seen.begin(), console_seen.end(),
                          [](const std::string& l) { return l.rfind("[!] діаризація не вдалась (", 0) == 0; }),
            3);
}

TEST_F(PostProcessTest, FailedFullPassKeepsTheLiveTranscript) {
  const struct {
    const char* what;
    int status;
    std::string body;
    std::string error;
    // The waits in seconds between attempts. Two waits mean three attempts; an empty list means
    // the first answer was final. A busy or broken service is asked again, as is one that does not
    // answer in JSON, while a refused key or readable JSON without usable segments is not.
    std::vector<double> pauses;
  } cases[] = {
      {"rate limited three times", 429, "{}", "STT HTTP 429", {2, 4}},
      {"server errors", 500, "{}", "STT HTTP 500", {2, 4}},
      {"a refused key is not tried again", 401, "{}", "STT HTTP 401", {}},
      {"a forbidden key neither", 403, "{}", "STT HTTP 403", {}},
      {"not JSON", 200, "<html>", "сервіс розпізнавання повернув не JSON (HTTP 200)", {2, 4}},
      {"segments missing", 200, R"({"text": "x"})", "відповідь розпізнавання без segments", {}},
      {"segments not a list", 200, R"({"segments": {"start": 0}})", "відповідь розпізнавання без segments", {}},
      {"no segment at all", 200, R"({"text": "", "segments": []})", "розпізнавання не повернуло жодного сегмента", {}},
  };
  // No spools yet: each case writes its own, because the pass takes the recording away even when
  // it fails.
  record({}, {});
  const std::string live = transcript();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_spool(mic->spool_path(), 16000, tone(1600));
    {
      std::lock_guard lock(mutex);
      // The list grows over the whole test, so it is emptied to leave the waits of this case
      // alone.
      pauses.clear();
    }
    set_groq([&](const Received&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    EXPECT_EQ(pass(), FullPassOutcome::Result::failed);
    EXPECT_EQ(transcript(), live);
    EXPECT_EQ(console_lines().back(), "[!] post-process не вдався: " + c.error);
    EXPECT_EQ(seen_pauses(), c.pauses);
    // Kept for another try, out of the start-up recovery's way.
    EXPECT_FALSE(fs::exists(mic->spool_path()));
    const KeptRecordings kept = kept_recordings(session->transcript_path());
    ASSERT_TRUE(kept.mic);
    // Still 1600 after every case: repeated failures do not pile audio up in the kept recording.
    // The system side stays empty because the meeting had no audio there.
    EXPECT_EQ(kept.mic->samples, 1600u);
    EXPECT_FALSE(kept.system);
  }
  EXPECT_TRUE(recover_orphan_recordings(dir.path() / "transcripts").empty());
  // Eight failures leave one recording with its description, and no draft, as the live text was
  // never replaced.
  EXPECT_EQ(folder(),
            (std::vector<std::string>{"meeting_2025-03-14_09-05.id", "meeting_2025-03-14_09-05.md",
                                      "meeting_2025-03-14_09-05.mic.pcm", "meeting_2025-03-14_09-05.mic.pcm.json"}));
}

TEST_F(PostProcessTest, OddInputsOfTheFullPass) {
  record({}, {});
  EXPECT_FALSE(post_process());
  EXPECT_EQ(console_lines().back(), "[!] post-process: немає аудіо");

  // A second attempt that succeeds is enough; segments without times count from 0.
  write_spool(mic->spool_path(), 16000, tone(16000));
  // Atomic because the handler counts on a thread of the server.
  std::atomic<int> calls{0};
  set_groq([&](const Received&, httplib::Response& res) {
    if (calls++ == 0) {
      res.status = 503;
      return;
    }
    // Only the first item is usable: its missing start counts as 0 and its text is trimmed. A text
    // that is a number and an item that is no object are skipped without failing the pass.
    res.set_content(R"({"segments": [{"text": " без часу "}, {"start": 0.5, "text": 7}, "x"]})", "application/json");
  });
  ASSERT_TRUE(post_process());
  // One wait, before the second attempt; success ends the series.
  EXPECT_EQ(seen_pauses(), (std::vector<double>{2}));
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n" + NOTE + "**Я** *[00:00]*: без часу\n\n");

  // The transcript gone by the time of the rewrite: false, and no file appears.
  write_spool(mic->spool_path(), 16000, tone(16000));
  // The recogniser still answers well here, so the missing file is the one thing that can stop the
  // pass. Writing anyway would bring back a transcript that was deleted.
  fs::remove(session->transcript_path());
  EXPECT_FALSE(post_process());
  EXPECT_FALSE(fs::exists(session->transcript_path()));
  EXPECT_EQ(console_lines().back().rfind("[!] post-process не вдався: ", 0), 0u);
}

TEST(Rewrite, SectionsAfterTheDialogueStay) {
  // A closing section starts at its rule line, and the blank lines around it belong to the
  // expected text. The summary carries a heading of its own, which must not be taken for the end
  // of the section.
  const std::string notes = "\n---\n\n## Особисті нотатки\n\n- ціна 5k\n";
  const std::string summary = "\n---\n\n## Summary (AI)\n\n## Суть\nПілот.\n";
  const std::vector<Segment> mic = {{1.0, 2.0, "нове", ""}};
  const std::string head = "# Зустріч 2025-03-14_09-05\n\n";
  const std::string live = head + "**Я** *[09:05:03]*: старе\n\n";
  const std::string body = head + NOTE + "**Я** *[00:01]*: нове\n\n";
  // None, either one and both: only the dialogue before the first section is replaced, and what
  // follows is kept to the byte.
  for (const std::string& closing : {std::string(), notes, summary, notes + summary}) {
    EXPECT_EQ(rewritten_transcript(live + closing, mic, {}, "Я", "Зустріч"), body + closing);
  }
}

// A recording that lost audio: the live lines stay, nothing is sent, nothing is kept.
TEST_F(PostProcessTest, IncompleteRecordingKeepsTheLiveLines) {
  record(tone(16000 * 2), tone(48000 * 2));
  const std::string live = transcript();
  // Set after record(), which creates the captures. The losses of both channels are added up, 0.4
  // + 2.0 = 2.4 s, and the total is what the outcome, the note and the console name.
  system->lost = 0.4;
  mic->lost = 2.0;
  const FullPassOutcome outcome = session->post_process_transcript();
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::incomplete);
  EXPECT_DOUBLE_EQ(outcome.lost_seconds, 2.4);
  EXPECT_FALSE(outcome.recordings_kept);
  EXPECT_EQ(
      full_pass_note(outcome),
      "⚠️ У записі бракує 2,4 с аудіо, тож лишаю live-транскрипт без переобробки.");
  EXPECT_EQ(transcript(), live);
  EXPECT_TRUE(requests_to(STT_PATH).empty());
  EXPECT_EQ(console_lines().back(), "[!] post-process: у записі втрачено 2,4 с, лишаю live-транскрипт");
  // Both spools are gone and no draft was made: with audio missing, a later attempt could do no
  // better, so there is nothing to wait for.
  EXPECT_EQ(folder(), (std::vector<std::string>{"meeting_2025-03-14_09-05.id", "meeting_2025-03-14_09-05.md"}));
}

// The pass fails (an empty answer, then a refused key), the recordings wait, and "🔄 Переобробити"
// later rewrites the finished transcript once, its notes kept.
TEST_F(PostProcessTest, FailedPassKeepsRecordingsUntilReprocessSucceeds) {
  record(tone(16000 * 3), tone(48000 * 3));
  const fs::path path = session->transcript_path();
  // Valid JSON with an empty list is a final answer, so each channel is asked once. The running
  // count of requests is 2 here, 4 after the refused key, 6 after the success, and still 6 at the
  // end.
  set_groq([](const Received&, httplib::Response& res) { res.set_content(segments_answer({}), "application/json"); });
  FullPassOutcome outcome = session->post_process_transcript();
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::failed);
  EXPECT_EQ(outcome.error, "розпізнавання не повернуло жодного сегмента");
  EXPECT_TRUE(outcome.recordings_kept);
  EXPECT_EQ(requests_to(STT_PATH).size(), 2u);
  // The finishing goes on as after any failure: draft, then the notes.
  save_transcript_draft(transcript_files_for(path));
  append_notes_section(path, "передзвонити");
  const std::string finished = transcript();
  EXPECT_TRUE(recover_orphan_recordings(dir.path() / "transcripts").empty());

  // From the archive: the settings as configured now, a refused key, tried once.
  set_groq([](const Received&, httplib::Response& res) { res.status = 401; });
  // Works from the settings, the key and the path alone, without the session; the empty last
  // argument means that nobody listens to the progress.
  outcome = reprocess_meeting(cfg, "gsk_test", path, {});
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::failed);
  EXPECT_EQ(outcome.error, "STT HTTP 401");
  EXPECT_TRUE(outcome.recordings_kept);
  EXPECT_EQ(requests_to(STT_PATH).size(), 4u);
  EXPECT_EQ(transcript(), finished);
  const KeptRecordings kept = kept_recordings(path);
  ASSERT_TRUE(kept.mic && kept.system);
  // Recordings are kept as captured, at 48 kHz. Downsampling is done again by each pass, so a
  // failed one costs no quality.
  EXPECT_EQ(kept.system->rate, 48000);
  EXPECT_EQ(kept.system->samples, 48000u * 3);

  set_groq([](const Received& got, httplib::Response& res) {
    EXPECT_EQ(wav_samples(got.files.at("file").content), 16000u * 3);  // both channels, whole, at 16 kHz
    // Both channels get the same answer, so the microphone line is an exact echo of the system
    // line and just one of them remains.
    res.set_content(segments_answer({{0.5, 2.0, "сказане"}}), "application/json");
  });
  std::vector<std::string> seen;
  // The channels run on separate threads and may report at the same moment.
  std::mutex seen_mutex;
  outcome = session->reprocess([&](const std::string& text) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(text);
  });
  ASSERT_EQ(outcome.result, FullPassOutcome::Result::rewritten);
  EXPECT_FALSE(outcome.recordings_kept);
  EXPECT_EQ(seen.size(), 2u);  // one progress text per channel
  const ParsedTranscript parsed = parse_transcript_md(transcript());
  ASSERT_EQ(parsed.lines.size(), 1u);  // the microphone's echo of the system line is gone
  EXPECT_EQ(parsed.notes, "передзвонити");
  // The section ends the file with its text unchanged: the rewrite replaced the dialogue above it
  // and nothing else.
  EXPECT_TRUE(transcript().ends_with("\n---\n\n## Особисті нотатки\n\nпередзвонити\n"));
  expect_no_audio_left();
  EXPECT_EQ(read_file(transcript_files_for(path).draft).find("сказане"), std::string::npos);

  // Once is enough: nothing is left to run again.
  const std::string rewritten = transcript();
  outcome = reprocess_meeting(cfg, "gsk_test", path, {});
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::no_audio);
  EXPECT_EQ(full_pass_note(outcome), "Переобробляти нічого: запису цієї зустрічі вже немає.");
  EXPECT_EQ(transcript(), rewritten);
  EXPECT_EQ(requests_to(STT_PATH).size(), 6u);
}

// The pass built by hand, for what a meeting cannot easily stage.
class PostProcessJobTest : public PostProcessTest {
 protected:
  // Needs a recorded session for the path and the label of the transcript. The system channel is
  // left unset, and the 1600 samples at 16 kHz must match the recording that the test writes.
  PostProcessJob job_for(const fs::path& recording) {
    PostProcessJob job;
    job.services = Json{{"groq_base_url", svc.url()}};
    job.api_key = "gsk_test";
    job.model = "whisper-large-v3";
    job.mic_label = "Я";
    job.system_label = "Зустріч";
    job.transcript_path = session->transcript_path();
    job.mic = ChannelAudio{recording, 0, 1600, 16000};
    // Notes the wait and returns at once, so retries can be checked without sleeping through them.
    job.pause = [this](double s) {
      std::lock_guard lock(mutex);
      pauses.push_back(s);
    };
    return job;
  }
};

TEST_F(PostProcessJobTest, RefusalsThatAnotherTryCannotMend) {
  record({}, {});
  const std::string live = transcript();
  // Written under the name of a kept recording, not as a spool, because run_kept_pass() is called
  // on it at the end.
  const fs::path recording = kept_recording_path(session->transcript_path(), KEPT_MIC);
  write_spool(recording, 16000, tone(1600));
  set_groq([](const Received&, httplib::Response& res) {
    res.set_content(segments_answer({{0, 1, "так"}}), "application/json");
  });

  // The second channel's thread cannot start: the first is joined, not left to end the program.
  PostProcessJob job = job_for(recording);
  int starts = 0;
  job.thread_starter = [&starts](std::string name, std::function<void()> body) {
    // The first start goes through and the second throws the error that std::thread gives when the
    // system has no threads left.
    if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return start_thread(std::move(name), std::move(body));
  };
  FullPassOutcome outcome = PostProcessor(job).run({});
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::failed);
  EXPECT_EQ(requests_to(STT_PATH).size(), 1u);  // the first channel ran to its end
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_EQ(transcript(), live);

  // A hosted account's token is refused before anything is sent, and not tried again.
  job = job_for(recording);
  job.api_key = "dlx_hosted";
  outcome = PostProcessor(job).run({});
  EXPECT_EQ(outcome.result, FullPassOutcome::Result::failed);
  EXPECT_EQ(outcome.error, "чистовий транскрипт поки робиться лише з власним ключем Groq (Налаштування → Рушій)");
  // The count has not moved since the step before and no wait was noted, so the refusal came
  // before the network and outside the retries.
  EXPECT_EQ(requests_to(STT_PATH).size(), 1u);
  EXPECT_TRUE(seen_pauses().empty());
  EXPECT_TRUE(fs::exists(recording));

  // One pass per transcript at a time.
  {
    // Holds the transcript until the end of the block. The pass has to report busy at once:
    // waiting for the claim would never end, as this same thread holds it.
    const TranscriptClaim finishing(session->transcript_path());
    outcome = run_kept_pass(job_for(recording), {});
    EXPECT_EQ(outcome.result, FullPassOutcome::Result::busy);
  }
  EXPECT_EQ(transcript(), live);
}

TEST(FullPassNote, LostSecondsAsTheNoteNamesThem) {
  // Below ten the value is rounded to one decimal, with a comma and without a trailing zero; from
  // ten on to whole seconds. Rounding comes first, so 9.94 reads 9,9 but 9.96 already reads 10.
  // Negative values count as 0, and huge ones stop at 10^15, since 1e30 fits no 64-bit integer.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0 с"},       {0.04, "0 с"},   {0.36, "0,4 с"},
               {2, "2 с"},       {9.94, "9,9 с"}, {9.96, "10 с"},
               {125.5, "126 с"}, {-3, "0 с"},     {1e30, "1000000000000000 с"}};
  for (const auto& c : cases) EXPECT_EQ(lost_seconds_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace dorlix
