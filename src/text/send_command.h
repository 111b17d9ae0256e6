#pragma once

#include <string>
#include <vector>

namespace dorlix {

class Config;

// Spoken commands that ask for the submit key after pasting, used when `send_commands` is empty.
extern const std::vector<std::string> SEND_COMMANDS;
// Words allowed before or after a send command.
extern const std::vector<std::string> POLITE_WORDS;

struct SendCommandResult {
  std::string text;   // the text without the command, or the input unchanged
  bool send = false;  // a command was found and cut
};

// Looks for a send command spoken as its own word at the very end of the text. A dictation that
// is nothing but the command is not cut (there would be nothing left to send).
SendCommandResult detect_send_command(const std::string& text, const Config& cfg);

}  // namespace dorlix
