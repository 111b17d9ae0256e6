/*
 * Checks how text typed into the settings form becomes config values. The two parsers turn
 * multi-line text into JSON, while apply_bound_values() walks a list of key and value pairs,
 * converts each by its kind and key, and writes it into a Config in memory. A bad value ends the
 * walk with a UserError whose exact text is compared.
 */
#include "settings_ui/settings_save.h"

#include "core/config.h"
#include "core/errors.h"

#include <gtest/gtest.h>

using dorlix::apply_bound_values;
using dorlix::BoundValue;
using dorlix::BoundValues;
using dorlix::Config;
using dorlix::Json;
using Kind = dorlix::BoundValue::Kind;

TEST(SettingsSave, ReplacementLines) {
  // Each line is split at its first equals sign and both halves are trimmed, so "  a=b=c  " gives
  // "a" with "b=c". Lines with no sign or an empty left side are dropped, and a repeated key keeps
  // the last value.
  const Json map = dorlix::parse_replacements("грок = Groq\n"
                                              "no equals sign\n"
                                              "= starts with equals\n"
                                              "  a=b=c  \n"
                                              "  \n"
                                              "грок = GROQ\n");
  EXPECT_EQ(map.dump(), R"({"грок":"GROQ","a":"b=c"})");
}

TEST(SettingsSave, CustomWordsDropEmptyLines) {
  EXPECT_EQ(dorlix::parse_custom_words("  NUVEL \n\n\t\nDorlix\n").dump(), R"(["NUVEL","Dorlix"])");
}

TEST(SettingsSave, ValuesConvertByKind) {
  Config cfg;
  // Text is trimmed, but only some keys become numbers: "90.7" for max_seconds is cut to 90, while
  // webhook_max_body stays the string "9500000".
  const BoundValues values = {{"language", {Kind::str, "  uk "}},
                              {"auto_paste", {Kind::boolean, false}},
                              {"word_correction_threshold", {Kind::number, 0.3}},
                              {"max_seconds", {Kind::str, "90.7"}},
                              {"webhook_max_body", {Kind::str, " 9500000 "}},
                              {"hotkey", {Kind::str, "right alt"}}};
  apply_bound_values(cfg, values);
  EXPECT_EQ(cfg.get("language"), "uk");
  EXPECT_EQ(cfg.get("auto_paste"), false);
  EXPECT_DOUBLE_EQ(cfg.get_number("word_correction_threshold", 0), 0.3);
  EXPECT_EQ(cfg.get("max_seconds"), 90);
  // JSON compares 90 and 90.0 as equal, so the stored type needs its own check.
  EXPECT_TRUE(cfg.get("max_seconds").is_number_integer());
  EXPECT_EQ(cfg.get("webhook_max_body"), "9500000");
  EXPECT_EQ(cfg.get("hotkey"), "right alt");
}

TEST(SettingsSave, RefusedValuesStopTheWalk) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // "0.9" is refused as not above 0 because the fraction is cut off first, leaving 0.
  const Case cases[] = {
      {"max_seconds", "", "ліміт запису має бути числом: ''"},
      {"max_seconds", "abc", "ліміт запису має бути числом: 'abc'"},
      {"max_seconds", "0", "ліміт запису має бути більше 0"},
      {"max_seconds", "0.9", "ліміт запису має бути більше 0"},
      {"max_seconds", "-5", "ліміт запису має бути більше 0"},
      {"hotkey", "", "Невалідний hotkey: ''"},
      {"hotkey", " + ", "Невалідний hotkey: '+'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Config cfg;
    const Json before = cfg.get(c.key);
    const BoundValues values = {
        {"language", {Kind::str, "en"}}, {c.key, {Kind::str, c.value}}, {"meeting_language", {Kind::str, "cs"}}};
    try {
      apply_bound_values(cfg, values);
      ADD_FAILURE() << "accepted";
    } catch (const dorlix::UserError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Values before the refused one are in memory; the refused one and those after are not.
    EXPECT_EQ(cfg.get("language"), "en");
    EXPECT_EQ(cfg.get(c.key), before);
    EXPECT_NE(cfg.get("meeting_language"), "cs");
  }
}

TEST(SettingsSave, OptionalHotkeysMayBeEmpty) {
  Config cfg;
  // Unlike "hotkey", these two keys accept blank text; a lone space is stored as an empty string.
  apply_bound_values(cfg, {{"cancel_hotkey", {Kind::str, ""}}, {"toggle_hotkey", {Kind::str, " "}}});
  EXPECT_EQ(cfg.get("cancel_hotkey"), "");
  EXPECT_EQ(cfg.get("toggle_hotkey"), "");
}
