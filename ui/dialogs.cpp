/*
 * Fills the global dialog pointers with windows that are given the frame as parent. Each pointer
 * is tested first, so a second call replaces none of the dialogs that still exist.
 */
#include "ui/dialogs.h"

#include "config/gensec.h"
#include "config/logging.h"
#include "config/options.h"
#include "config/usersec.h"
#include "ui/About.h"
#include "ui/bans.h"
#include "ui/main.h"

void CreateDialogs(TfrmMain* frame) {
  if (!AboutBox) AboutBox = new TAboutBox(frame);
  if (!frmOptions) frmOptions = new TfrmOptions(frame);
  if (!frmGeneralSecurity) frmGeneralSecurity = new TfrmGeneralSecurity(frame);
  frame->CreateServerLogWindow();
  if (!frmUserSecurity) frmUserSecurity = new TfrmUserSecurity(frame);
  if (!frmLoggingOptions) frmLoggingOptions = new TfrmLoggingOptions(frame);
  if (!frmBans) frmBans = new TfrmBans(frame);
}
