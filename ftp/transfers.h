// File transfers: RETR, STOR, APPE and STOU.
#pragma once

#include "core/state.h"

// Each sets Server.Reply, or sends its own reply and returns true (the command ended).
bool CommandRETR();
bool CommandSTOR(bool append);
bool CommandSTOU();

void SendFileBlocks(SOCKET socket);
void ReceiveUploadData(SOCKET socket);
void CompleteUpload();
