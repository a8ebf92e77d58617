// The updater plug-in's commands as pages call them ("plugin:updater|<command>"): check and
// download now; each runs on the asynchronous executor and answers through the call's responder.
// The found update and the downloaded bytes are kept in the calling page's resource table.
#pragma once

#include <string>

#include "shell/invoke.hpp"

namespace orvik::updater {

// The archive bytes a download verified, waiting for the install.
struct DownloadedBytes {
  std::string bytes;
};

// Takes "check" and "download" (and answers them later); false for any other name.
bool updater_command(InvokeMessage&& message);

}  // namespace orvik::updater
