/*
 * Tests the clients of four speech and chat services at the level of single requests. The usual
 * test points a service's base address at the fake service through Config, sets a reply, calls the
 * client, then compares the recorded request and the parsed result. The Deepgram tests open no
 * connection: they only build the address and header and parse message text.
 */
#include "core/config.h"
#include "core/errors.h"
#include "speech/avalon.h"
#include "speech/cloud_url.h"
#include "speech/deepgram.h"
#include "speech/elevenlabs.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "speech/groq.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::FakeService;
using test::TempDir;
using test::write_file;

const char* CHAT_ANSWER = R"({"choices": [{"message": {"role": "assistant", "content": "Чистий текст."}}]})";

TEST(GroqChat, SendsTwoMessagesAndReadsTheFirstChoice) {
  FakeService svc;
  svc.reply("POST", "/openai/v1/chat/completions", 200, CHAT_ANSWER);
  // The trailing slash must not end up doubled, or the request would miss the registered path.
  Config cfg(Json{{"groq_base_url", svc.url() + "/"}});
  // An unset max_tokens is left out of the body altogether, not sent as null. Bodies are compared
  // as text, so key order counts too.
  const struct {
    std::optional<int> max_tokens;
    const char* body;
  } cases[] = {
      {std::nullopt,
       R"({"model":"llama","temperature":0.2,"messages":[{"role":"system","content":"правила"},{"role":"user","content":"текст"}]})"},
      {2500,
       R"({"model":"llama","temperature":0.2,"max_tokens":2500,"messages":[{"role":"system","content":"правила"},{"role":"user","content":"текст"}]})"},
  };
  for (const auto& c : cases) {
    ChatRequest req{"llama", 0.2, c.max_tokens, "правила", "текст", 5};
    EXPECT_EQ(groq_chat(cfg, "gsk_key", req), "Чистий текст.");
    const auto got = svc.received().back();
    EXPECT_EQ(got.header("Authorization"), "Bearer gsk_key");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(GroqChat, ErrorsCallersTellApart) {
  FakeService svc;
  Config cfg(Json{{"groq_base_url", svc.url()}});
  ChatRequest req{"m", 0.2, std::nullopt, "s", "u", 5};
  const char* path = "/openai/v1/chat/completions";

  svc.reply("POST", path, 404, R"({"error": {"code": "model_decommissioned"}})");
  try {
    groq_chat(cfg, "gsk_key", req);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    // The body has to travel with the exception, since the status 404 alone does not say that the
    // model was withdrawn.
    EXPECT_NE(e.body().find("model_decommissioned"), std::string::npos);
  }
  // A 200 proves nothing about the content: an HTML page and an empty choices list both have to
  // end in an error, not in an empty answer.
  svc.reply("POST", path, 200, "<html>proxy</html>", "text/html");
  EXPECT_THROW(groq_chat(cfg, "gsk_key", req), UserError);
  svc.reply("POST", path, 200, R"({"choices": []})");
  EXPECT_THROW(groq_chat(cfg, "gsk_key", req), UserError);
}

TEST(GroqChat, HostedTokenIsRefusedWithoutARequest) {
  FakeService svc;
  // A good answer is ready, so a request sent by mistake would succeed and show up in received().
  svc.reply("POST", "/openai/v1/chat/completions", 200, CHAT_ANSWER);
  Config cfg(Json{{"groq_base_url", svc.url()}});
  try {
    groq_chat(cfg, std::string(CLOUD_TOKEN_PREFIX) + "abc", ChatRequest{"m", 0.2, std::nullopt, "s", "u", 5});
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    // The 401 is made up locally; it looks to the caller like a key the server rejected.
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_THROW(groq_list_models(cfg, std::string(CLOUD_TOKEN_PREFIX) + "abc"), HttpStatusError);
  EXPECT_TRUE(svc.received().empty());
}

TEST(GroqChat, KeyNeverGoesToAPlainHttpHost) {
  Config cfg(Json{{"groq_base_url", "http://api.example.com"}});
  try {
    groq_chat(cfg, "gsk_key", ChatRequest{"m", 0.2, std::nullopt, "s", "u", 1});
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "адреса сервера має починатись з https://");
  }
}

TEST(GroqModels, ListsTheIds) {
  FakeService svc;
  // The entry without an id is skipped instead of failing the whole list.
  svc.reply("GET", "/openai/v1/models", 200, R"({"data": [{"id": "a"}, {"id": "b"}, {"x": 1}]})");
  Config cfg(Json{{"groq_base_url", svc.url()}});
  EXPECT_EQ(groq_list_models(cfg, "gsk_key"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(svc.received().back().header("Authorization"), "Bearer gsk_key");
}

TEST(GroqTranscription, VerboseJsonSegments) {
  FakeService svc;
  svc.reply("POST", "/openai/v1/audio/transcriptions", 200,
            R"({"text": " раз два ", "segments": [{"start": 0.0, "end": 1.5, "text": " раз"},
                {"start": 1.5, "end": 2.25, "text": " два"}, {"text": "no times"}]})");
  Config cfg(Json{{"groq_base_url", svc.url()}});
  TranscriptionForm form{"whisper-large-v3", "uk", "NUVEL", "verbose_json"};
  // The audio bytes are not examined at this level: seven letters go up as the file.
  const Json answer = groq_transcribe(cfg, "gsk_key", "WAVDATA", form, 5);
  // The whole text is trimmed, but segments keep their leading space, as checked below.
  EXPECT_EQ(transcription_text(answer), "раз два");
  const auto segments = transcription_segments(answer);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_DOUBLE_EQ(segments[1].start, 1.5);
  EXPECT_DOUBLE_EQ(segments[1].end, 2.25);
  EXPECT_EQ(segments[1].text, " два");
  // Text without times is kept, at the start of the file, rather than lost.
  EXPECT_DOUBLE_EQ(segments[2].start, 0.0);
  EXPECT_DOUBLE_EQ(segments[2].end, 0.0);
  EXPECT_EQ(segments[2].text, "no times");

  const auto got = svc.received().back();
  // The whole map is compared, so a stray field fails the test as well. The temperature is not
  // part of the form above; the client adds it.
  EXPECT_EQ(got.fields, (std::map<std::string, std::string>{{"model", "whisper-large-v3"},
                                                            {"temperature", "0"},
                                                            {"language", "uk"},
                                                            {"prompt", "NUVEL"},
                                                            {"response_format", "verbose_json"}}));
  EXPECT_EQ(got.files.at("file").content, "WAVDATA");
}

TEST(AvalonTranscription, SendsTheIdempotencyKeyCutTo255) {
  FakeService svc;
  svc.reply("POST", "/v1/audio/transcriptions", 200, R"({"text": "ok"})");
  Config cfg(Json{{"avalon_base_url", svc.url()}});
  const std::string long_key(300, 'k');
  // The blanks are language, prompt and response format; a blank language is left out instead of
  // being sent empty.
  EXPECT_EQ(avalon_transcribe(cfg, "aq_key", "W", {"avalon-v1.5", "", "", ""}, long_key, 5), "ok");
  const auto got = svc.received().back();
  EXPECT_EQ(got.header("Idempotency-Key"), std::string(255, 'k'));
  EXPECT_EQ(got.header("Authorization"), "Bearer aq_key");
  EXPECT_EQ(got.fields.at("model"), "avalon-v1.5");
  EXPECT_EQ(got.fields.count("language"), 0u);
}

TEST(ElevenLabs, SeparatesSpeakers) {
  FakeService svc;
  svc.reply("POST", "/v1/speech-to-text", 200,
            R"({"words": [{"text": "Привіт", "type": "word", "speaker_id": "speaker_1", "start": 0.5, "end": 0.9},
                          {"text": " ", "type": "spacing", "start": 0.9, "end": 1.0},
                          {"text": "так", "type": "word", "start": 1.0, "end": 1.2}]})");
  Config cfg(Json{{"elevenlabs_base_url", svc.url()}});
  const auto words = elevenlabs_speech_to_text(cfg, "xi_key", "W", "scribe_v1", "uk");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].speaker_id, "speaker_1");
  EXPECT_EQ(words[1].type, "spacing");
  // The last word came without a speaker_id and falls to speaker_0, while the spacing entry stays
  // in the list.
  EXPECT_EQ(words[2].speaker_id, "speaker_0");
  EXPECT_DOUBLE_EQ(words[2].start, 1.0);

  const auto got = svc.received().back();
  EXPECT_EQ(got.header("xi-api-key"), "xi_key");
  EXPECT_FALSE(got.has_header("Authorization"));
  EXPECT_EQ(got.fields, (std::map<std::string, std::string>{
                            {"model_id", "scribe_v1"}, {"diarize", "true"}, {"language_code", "uk"}}));
  EXPECT_EQ(got.files.at("file").filename, "audio.wav");

  // No words is a valid answer and gives an empty list, not an error.
  svc.reply("POST", "/v1/speech-to-text", 200, R"({"words": []})");
  EXPECT_TRUE(elevenlabs_speech_to_text(cfg, "xi_key", "W", "scribe_v1", "").empty());
  EXPECT_EQ(svc.received().back().fields.count("language_code"), 0u);
}

TEST(ElevenLabs, UploadsARecordingFromDisk) {
  FakeService svc;
  svc.reply("POST", "/v1/speech-to-text", 200, R"({"words": [{"text": "так"}]})");
  Config cfg(Json{{"elevenlabs_base_url", svc.url()}});
  TempDir dir;
  // The odd seven bytes leave a short last read for any even buffer size.
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a lost or repeated
  // 4096-byte block would shift it by 80 and be seen.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_file(dir / "meeting.system.pcm.part.16k.wav", bytes);

  const auto words =
      elevenlabs_speech_to_text(cfg, "xi_key", WavFile{dir / "meeting.system.pcm.part.16k.wav"}, "scribe_v1", "uk");
  ASSERT_EQ(words.size(), 1u);
  const auto got = svc.received().back();
  const auto& file = got.files.at("file");
  EXPECT_EQ(file.filename, "audio.wav");  // not the name on disk
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, bytes);
  EXPECT_EQ(got.fields.at("diarize"), "true");

  // A file that cannot be opened surfaces as NetworkError, the type used for failed transfers.
  EXPECT_THROW(elevenlabs_speech_to_text(cfg, "xi_key", WavFile{dir / "missing.wav"}, "scribe_v1", "uk"), NetworkError);
}

TEST(Deepgram, ListenAddressAndHandshake) {
  Config vendor;
  EXPECT_EQ(deepgram_listen_url(vendor, "uk", 48000),
            "wss://api.deepgram.com/v1/listen?model=nova-3&language=uk&encoding=linear16&sample_rate=48000"
            "&channels=1&interim_results=true&smart_format=true");
  // Unencrypted ws is accepted for a loopback address and refused for the remote host below, where
  // the key would cross the network in the clear.
  Config local(Json{{"deepgram_base_url", "ws://127.0.0.1:8765/"}});
  // The first 64 characters end inside the encoding parameter, enough to cover the base, path and
  // language.
  EXPECT_EQ(deepgram_listen_url(local, "multi", 16000).substr(0, 64),
            "ws://127.0.0.1:8765/v1/listen?model=nova-3&language=multi&encodi");
  Config plain(Json{{"deepgram_base_url", "ws://dg.example.com"}});
  EXPECT_THROW(deepgram_listen_url(plain, "uk", 16000), UserError);
  // The scheme word is Token, not the Bearer used for Groq and Avalon.
  EXPECT_EQ(deepgram_auth_header("dg_key"), (std::pair<std::string, std::string>{"Authorization", "Token dg_key"}));
  EXPECT_EQ(std::string(DEEPGRAM_KEEPALIVE), R"({"type": "KeepAlive"})");
  EXPECT_EQ(std::string(DEEPGRAM_CLOSE_STREAM), R"({"type": "CloseStream"})");
}

TEST(Deepgram, ReadsOnlyResults) {
  const auto r = parse_deepgram_message(
      R"({"type": "Results", "is_final": true, "speech_final": false,
          "channel": {"alternatives": [{"transcript": "добрий день"}, {"transcript": "x"}]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transcript, "добрий день");
  EXPECT_TRUE(r->is_final);
  EXPECT_FALSE(r->speech_final);
  // No result at all for another message type or for text that is not JSON; the last check
  // differs, as a Results message without alternatives gives an empty transcript.
  EXPECT_FALSE(parse_deepgram_message(R"({"type": "Metadata"})"));
  EXPECT_FALSE(parse_deepgram_message("not json"));
  EXPECT_EQ(parse_deepgram_message(R"({"type": "Results", "channel": {}})")->transcript, "");
}

}  // namespace
}  // namespace dorlix
