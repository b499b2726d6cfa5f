// File transfers: RETR, STOR, APPE and STOU.
#pragma once

#include "core/state.h"

struct CommandRun;

// The transfer commands (rows of ftp/commands.cpp): each sets Server.Reply, or sends its
// own reply, or has it sent once its data connection stands, and sets `run.ended`.
void CommandRETR(CommandRun& run);
void CommandSTOR(CommandRun& run);
void CommandAPPE(CommandRun& run);
void CommandSTOU(CommandRun& run);

void SendFileBlocks(SOCKET socket);
void ReceiveUploadData(SOCKET socket);
void CompleteUpload();
