#include "core/startup.h"

#include <QFile>
#include <exception>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/registry.h"

bool PrepareServer(const std::string& registryFile, std::string& error) {
  try {
    Server.Registry = std::make_unique<platform::Registry>(registryFile);
    LoadSettings();
  } catch (const std::exception& failure) {
    error = failure.what();
    Server.Registry.reset();
    return false;
  }
  AllocateBuffers();
  OpenServerLog();
  return true;
}

void EndServer() {
  CloseServerLog();
  Server.Registry.reset();
  Server.ControlBuffer.clear();
  Server.ControlBuffer.shrink_to_fit();
  Server.ScratchBuffer.clear();
  Server.ScratchBuffer.shrink_to_fit();
}
