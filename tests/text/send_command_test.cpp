/*
 * Checks that detect_send_command recognises a spoken command at the end of a text, cuts it off
 * and reports this in send. The table runs against the default settings, and the tests after it
 * change send_it_enabled or send_commands on a Config of their own. Where no command is accepted,
 * the text has to come back exactly as it went in.
 */
#include "text/send_command.h"

#include "core/config.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <ostream>

namespace dorlix {
namespace {

struct SendCase {
  const char* input;
  const char* kept;  // nullptr: no command, the input comes back unchanged
};
std::ostream& operator<<(std::ostream& out, const SendCase& c) { return out << c.input; }

class SendCommandTest : public ::testing::TestWithParam<SendCase> {
 protected:
  Config cfg;
};

TEST_P(SendCommandTest, BuiltInCommands) {
  const auto& c = GetParam();
  const auto result = detect_send_command(c.input, cfg);
  if (c.kept) {
    // Both fields are checked, since a text could be cut without send being set, or the reverse.
    EXPECT_TRUE(result.send);
    EXPECT_EQ(result.text, c.kept);
  } else {
    EXPECT_FALSE(result.send);
    EXPECT_EQ(result.text, c.input);
  }
}

// A command needs text before it, so "Send it." alone is kept. Polite words around it, closing
// marks and the comma or full stop before it are cut as well, but a question mark blocks it:
// "Привіт, відправ?" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendCommandTest,
    ::testing::Values(SendCase{"Привіт, відправ будь ласка!", "Привіт"}, SendCase{"Send it.", nullptr},
                      SendCase{"Привіт, відправ?", nullptr}, SendCase{"Hello, send the message.", "Hello"},
                      SendCase{"Hello SEND IT!!!", "Hello"}, SendCase{"Ok, please send it", "Ok"},
                      SendCase{"Так, пожалуйста, отправь сообщение.", "Так"},
                      SendCase{"Рядок один.\nвідправ", "Рядок один"}, SendCase{"Текст\n\tнадішли  .  ", "Текст"},
                      SendCase{"Відправ це", nullptr}, SendCase{"", nullptr},
                      SendCase{"відправ лист мамі", nullptr},  // not at the end
                      // A command is a word of its own, not the end of a longer one.
                      SendCase{"That was a godsend", nullptr}, SendCase{"Кого він пошли", "Кого він"},
                      SendCase{"Куди ти допошли", nullptr}, SendCase{"What a godsend please", nullptr},
                      SendCase{"Ok sendplease", nullptr}, SendCase{"Ok, sleeplease send", "Ok, sleeplease"}));

TEST(SendCommand, LogsTheCommandAsSpoken) {
  Config cfg;
  test::LogCapture log(LOG_MAIN);
  EXPECT_TRUE(detect_send_command("Добре. Send It!", cfg).send);
  // The log shows the command in the speaker's own case and without the "!".
  EXPECT_TRUE(log.contains("Send It: розпізнано «Send It»"));
}

TEST(SendCommand, DisabledNeverCuts) {
  Config cfg;
  cfg.set("send_it_enabled", false);
  const auto result = detect_send_command("Привіт, відправ", cfg);
  EXPECT_FALSE(result.send);
  EXPECT_EQ(result.text, "Привіт, відправ");
}

TEST(SendCommand, CustomListReplacesBuiltIns) {
  Config cfg;
  // Entries are trimmed, matched in any case and taken literally, so "a.b" does not match "axb"
  // and the open bracket is harmless. The empty entry is skipped.
  cfg.set("send_commands", Json::array({"  Готово ", "", "a.b", "(go"}));
  EXPECT_EQ(detect_send_command("Пиши далі, готово.", cfg).text, "Пиши далі");
  // "send" is a built-in command, but a custom list takes the place of the built-in ones.
  EXPECT_FALSE(detect_send_command("Hello send", cfg).send);
  EXPECT_EQ(detect_send_command("text a.b", cfg).text, "text");
  EXPECT_FALSE(detect_send_command("text axb", cfg).send);
  EXPECT_EQ(detect_send_command("text (go!", cfg).text, "text");
}

TEST(SendCommand, BadCustomListDisablesDetection) {
  // One number spoils the whole list, even though "send" beside it would match the text. None of
  // these values brings the built-in commands back.
  for (const Json& bad : {Json("send"), Json::array({"", "  "}), Json::array({"send", 1}), Json{{"a", "b"}}}) {
    Config cfg;
    cfg.set("send_commands", bad);
    test::LogCapture log(LOG_MAIN);
    const auto result = detect_send_command("Hello, send", cfg);
    EXPECT_FALSE(result.send) << bad.dump();
    EXPECT_EQ(result.text, "Hello, send");
    // The list of blanks also has two entries, so the type of the second tells it from the list
    // with the number. For the blank list the log is not checked.
    if (!bad.is_array() || (bad.size() == 2 && bad[1].is_number())) {
      EXPECT_TRUE(log.contains("невалідний список send_commands")) << bad.dump();
    }
  }
}

TEST(SendCommand, InvalidUtf8IsLeftAlone) {
  Config cfg;
  // The text ends in a valid command, so the bad byte alone must stop the cut.
  const std::string raw = "Привіт \xff send";
  const auto result = detect_send_command(raw, cfg);
  EXPECT_FALSE(result.send);
  EXPECT_EQ(result.text, raw);
}

}  // namespace
}  // namespace dorlix
