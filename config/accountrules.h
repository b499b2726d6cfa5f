// The rules of an account's fields, as the User Security dialog and the account
// commands of the command line both apply them: what a new account may be called, how
// a home directory text is stored, and what fits the record's fields. Names compare as
// the registry compares them (platform::SameValueName).
#pragma once

#include <QString>
#include <string>

#include "config/userrecord.h"

constexpr int MaxUserName = sizeof(TUser::UserId) - 1;    // 50
constexpr int MaxPassword = sizeof(TUser::Password) - 1;  // 50 bytes as typed
constexpr int MaxHomeDir = sizeof(TUser::HomeDir) - 1;    // 255, without the drive
constexpr int MaxLogFile = sizeof(TUser::LogFile) - 1;    // 255

// Why a new account cannot have this name; empty when it can.
std::string RefusalOfName(const std::string& name);

// The directory part of a home directory text, as it is stored: without a leading "X:",
// with a closing backslash.
std::string StoredHomeDir(const std::string& text);
// Whether a text, as typed, fits its field of the record once it is in the system's code
// page: a home directory ("D:\pub", "pub") with a drive of one byte and at most
// MaxHomeDir bytes after it as stored, a log file name, a password; none holds a zero.
bool HomeDirFits(const QString& text);
bool LogFileFits(const QString& text);
bool PasswordFits(const QString& password);
