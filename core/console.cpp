#include "core/console.h"

#include "core/headless.h"

namespace {

// Before a console is installed and after it has gone, the engine speaks to one that
// shows nothing and answers No.
HeadlessConsole silent(HeadlessConsole::Quiet);
Console* current = &silent;

OperatorAnswerer& Answerer() {
  static OperatorAnswerer answerer;
  return answerer;
}

}  // namespace

Console& TheConsole() { return *current; }

void SetConsole(Console* console) { current = console ? console : &silent; }

bool AskYesNo(const std::string& text) {
  if (Answerer().yesNo) return Answerer().yesNo(text);
  return TheConsole().AskYesNo(text);
}

void ShowErrorBox(const std::string& text) {
  if (Answerer().error)
    Answerer().error(text);
  else
    TheConsole().ShowError(text);
}

std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                   const std::string& initial) {
  if (Answerer().line) return Answerer().line(title, prompt, initial);
  return TheConsole().AskLine(title, prompt, initial);
}

void SetOperatorAnswerer(OperatorAnswerer answerer) { Answerer() = std::move(answerer); }
