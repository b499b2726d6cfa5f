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

// Every handler that is about to touch the transfer of `c` (its file, buffer, data
// sockets or counts) calls this first: a block of its copy that runs on a worker is
// stopped and waited for, and what it moved is counted, so the handler finds the
// transfer as the copy's calls so far have left it. The pump goes on at the block's end
// event, unless the transfer has ended or changed by then.
void SettleTransferCopy(Connection& c);

void SendFileBlocks(SOCKET socket);
void ReceiveUploadData(SOCKET socket);
void CompleteUpload();
