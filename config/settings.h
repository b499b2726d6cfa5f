// The settings store: the eight settings of the server state and the protocol and TLS
// settings beside them, kept in the registry under SettingsKey, and the user accounts
// under UsersKey.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class Registry;
}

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

// Values beyond the eight, read after them: each takes its default when it is missing
// or of another type, and none of them ever makes the load write the defaults.
constexpr char ProtocolExtensionsValue[] = "Protocol Extensions";  // REG_DWORD, 0 off, 1 on
constexpr char PassivePortsValue[] = "Passive Ports";              // "first-last"; empty = any port
constexpr char PassiveAddressValue[] = "Passive Address";  // IPv4 text; empty = local address
constexpr char ListenIPv6Value[] = "Listen IPv6";          // REG_DWORD, 0 off, 1 on

constexpr char LogTimeStampsValue[] = "Log Time Stamps";  // REG_DWORD, 0 off, 1 on

constexpr char TlsCertificateValue[] = "TLS Certificate";  // PEM file; empty = no TLS
constexpr char TlsKeyValue[] = "TLS Key";                  // PEM file; empty = the certificate's
constexpr char RequireTlsValue[] = "Require TLS";          // REG_DWORD: RequireTls below
// REG_DWORD: 1 (the default) a PROT P data connection must resume its control connection's
// TLS session; 0 it need not (its peer must still be the control connection's).
constexpr char TlsSessionReuseValue[] = "TLS Session Reuse";

// Limits and the transfer log. With their defaults (0, empty) nobody is limited and no
// transfer is logged.
constexpr char MaximumPerAddressValue[] = "Maximum Per Address";      // REG_DWORD; 0 = no limit
constexpr char MaximumDownloadRateValue[] = "Maximum Download Rate";  // REG_DWORD KiB/s; 0 = none
constexpr char MaximumUploadRateValue[] = "Maximum Upload Rate";      // REG_DWORD KiB/s; 0 = none
constexpr char TransferLogValue[] = "Transfer Log";  // a file name as "Log File"; empty = none
// The highest rate limit taken, in KiB/s (4 GiB/s), and the highest limit per address
// (every slot).
constexpr int32_t HighestRateLimit = 4 * 1024 * 1024;
constexpr int32_t HighestPerAddressLimit = 256;

// Bans (core/bans.h). With their defaults (empty, 0) nobody is banned.
constexpr char BannedAddressesValue[] = "Banned Addresses";     // addresses and prefixes; "" none
constexpr char BanAfterFailuresValue[] = "Ban After Failures";  // REG_DWORD; 0 = never
constexpr char BanMinutesValue[] = "Ban Minutes";               // REG_DWORD; DefaultBanMinutes
constexpr int32_t HighestBanFailures = 999;
constexpr int32_t DefaultBanMinutes = 60;
constexpr int32_t HighestBanMinutes = 10080;  // a week

// "Require TLS": who must use AUTH TLS before USER. A stored value outside 0 to 2 reads as
// the strictest.
enum RequireTlsModes : int32_t {
  TlsAllowed = 0,
  TlsRequiredButAnyPass = 1,  // every account but those with AllowAnyPass
  TlsRequiredForAll = 2,
};

// What the dialogs let the operator type: a goodbye message of at most 150 characters,
// and "Maximum Users" and "Idle Timeout" of at most 3 digits.
constexpr int GoodbyeMessageLength = 150;
constexpr int GeneralSecurityDigits = 3;

constexpr char DefaultWelcomeMessage[] =
    "Welcome to the Kelvadon FTP server\r\nPlease log in with your user name and password";
constexpr char DefaultGoodbyeMessage[] = "Goodbye - thank you for using the Kelvadon FTP server";

// Reads the eight settings from *Server.Registry into the server state. When the key is
// missing or a number cannot be read, the defaults and the default account are written
// and the reading starts again. A registry that refuses the defaults throws RegistryError.
void LoadSettings();
// One reading of the settings into the server state, the eight and every value beside
// them, and nothing written. When one of the eight cannot be read it throws
// RegistryError and the server state stays as it was. A new setting is read here.
void ReadSettings();
// Reads the limits, the bans and the transfer log's name into the server state, from a
// registry whose key is SettingsKey: each missing or unreadable value reads as its
// default, and a number beyond its range as the nearest in it (a negative limit as 0).
// ReadSettings calls it, at start-up and at each reload (which then reopens the transfer
// log, OpenTransferLog in core/transferlog.h, and applies the list of banned addresses,
// ApplyBannedAddresses in core/bans.h).
void LoadLimitSettings(platform::Registry& registry);
// Writes the eight defaults under SettingsKey and the default account "anonymous".
void WriteDefaultSettings();

// The ports of a "Passive Ports" text: "first-last" (blanks allowed around the numbers)
// or a single port, 1 to 65535, first not above last. False for anything else, and for
// the empty text, which means any port.
bool ParsePortRange(const std::string& text, int& first, int& last);
// Whether a "Passive Address" text is a dotted IPv4 address ("203.0.113.7").
bool IsDottedAddress(const std::string& text);
