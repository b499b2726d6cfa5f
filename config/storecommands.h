// kelvadon account ... and kelvadon setting ...: the accounts and the settings of the
// settings store, edited from a terminal with the dialogs' rules, without a display.
// A running server sees an account's change at its next login, and the settings at
// SIGHUP.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// When `arguments` (the program's, its name first, Qt's options set aside) name a
// command, "account" or "setting" as the first argument that is no option, runs it and
// gives its exit status: 0 done, 1 refused (one line on standard error says why), 2 a
// usage error. Nothing when they name no command.
std::optional<int> RunStoreCommand(const QStringList& arguments);

// What `kelvadon --help` says of the commands.
QString StoreCommandsHelp();
