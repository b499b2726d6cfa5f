// The engine's own steps of start-up and of the end, the same under either console.
#pragma once

#include <string>

// Opens the registry and loads the settings, allocates the buffers and opens the
// server log file. False, with the reason in `error`, when the registry cannot be used.
bool PrepareServer(const std::string& registryFile, std::string& error);
// Closes the server log file and frees the registry and the buffers.
void EndServer();
