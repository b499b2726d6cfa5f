// Directory listings: LIST and NLST.
#pragma once

#include <string>

#include "core/state.h"
#include "platform/filesystem.h"

// Sets Server.Reply, or sends its own reply and returns true (the command ended).
bool CommandLIST(int32_t kind);

void StartListing(const std::string& pattern);
void SendListing(SOCKET socket);
std::string FormatListingLine(const platform::FindData& entry);
void EndListingSearch();
