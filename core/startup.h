// The engine's own steps of start-up and of the end, the same under either console.
#pragma once

#include <string>

// Raises the open-file limit and keeps a write past the file-size limit from ending the
// process, opens the registry and loads the settings, allocates the buffers and opens the
// server log file and the transfer log. False, with the reason in `error`, when the registry cannot
// be used.
bool PrepareServer(const std::string& registryFile, std::string& error);
// Closes the server log file and the transfer log, and frees the registry and the buffers.
void EndServer();

// SIGHUP: reads the settings again into the server state, as each takes effect when a
// dialog changes it (the next client, command or line logged; "Listen IPv6" the next time
// the server goes on line), takes the TLS certificate anew, reopens the server log file
// (the one "Log File" names now, appended to) and the transfer log (the one "Transfer
// Log" names now), closes the connections from addresses that "Banned Addresses" holds
// now, and logs "Settings reloaded". The automatic bans stand. A store that
// cannot be read keeps the settings in force, and the log says why.
void ReloadSettings();

// kelvadon --make-certificate: when no "TLS Certificate" is set in the registry file, a
// new self-signed key and certificate for this host go into the folder of that file,
// and the two settings name them. `report` tells the paths and the SHA-256 fingerprint;
// false, with `error`, when a certificate is set already or nothing could be written.
bool MakeServerCertificate(const std::string& registryFile, std::string& report,
                           std::string& error);
