// The operator's boxes: a Yes/No question, an error box and a one-line input box.
// Each runs a nested event loop while it waits, as a modal box does. Tests install an
// answerer that replies in place of the operator (and may run events while it
// "waits", as the nested loop would).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

struct OperatorAnswerer {
  std::function<bool(const std::string& text)> yesNo;  // true = Yes
  std::function<void(const std::string& text)> error;
  std::function<std::optional<std::string>(const std::string& title, const std::string& prompt,
                                           const std::string& initial)>
      line;  // nullopt = Cancel
};

// Asks a question with the buttons Yes and No; true when the answer is Yes.
bool AskYesNo(const std::string& text);
// Shows an error with an OK button.
void ShowErrorBox(const std::string& text);
// Asks for one line of text; nullopt when the operator cancels.
std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                   const std::string& initial);

// Installs the answerer that replaces the real boxes; an empty one restores them.
void SetOperatorAnswerer(OperatorAnswerer answerer);

}  // namespace platform
