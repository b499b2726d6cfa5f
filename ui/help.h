// The help of the console, "Kelvadon.hlp": its contents, and the topics that the
// dialogs' Help buttons open ("GeneralSecurity", "UserSecurity", "LoggingOptions").
#pragma once

#include <string>

// Opens the help at its contents page.
void ShowHelpContents();
// Opens the help at one topic.
void ShowHelpTopic(const std::string& topic);
