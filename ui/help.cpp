#include "ui/help.h"

// The help window comes with the rest of the console; until then the help opens nothing.
void ShowHelpContents() {}

void ShowHelpTopic(const std::string&) {}
