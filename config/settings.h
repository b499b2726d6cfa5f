// The settings store: the eight settings of the server state, kept in the registry under
// SettingsKey, and the user accounts under UsersKey.
#pragma once

constexpr char SettingsKey[] = "\\Software\\Tollerwyn\\Kelvadon";
constexpr char UsersKey[] = "\\Software\\Tollerwyn\\Kelvadon\\Users";

// Value names under SettingsKey, in the order in which they are read and written.
constexpr char WelcomeMessageValue[] = "Welcome Message";
constexpr char GoodbyeMessageValue[] = "Goodbye Message";
constexpr char EnableSecurityValue[] = "Enable Security";
constexpr char MaximumUsersValue[] = "Maximum Users";
constexpr char IdleTimeoutValue[] = "Idle Timeout";
constexpr char LogOptionsValue[] = "Log Options";
constexpr char LogFileValue[] = "Log File";
constexpr char LogAppendValue[] = "Log Append";

constexpr char DefaultWelcomeMessage[] =
    "Welcome to the Kelvadon FTP server\r\nPlease log in with your user name and password";
constexpr char DefaultGoodbyeMessage[] = "Goodbye - thank you for using the Kelvadon FTP server";

// Reads the eight settings from *Server.Registry into the server state. When the key is
// missing or a number cannot be read, the defaults and the default account are written
// and the reading starts again. A registry that refuses the defaults throws RegistryError.
void LoadSettings();
// Writes the eight defaults under SettingsKey and the default account "anonymous".
void WriteDefaultSettings();
