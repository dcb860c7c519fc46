// The application mode's transfer state, for tests that start a transfer
// part-way (the fuzzer feeds messages to an update in any state).
#pragma once

#include <cstdint>

#include "protocol/appmode/app_mode_update.h"

struct AppModeStateAccess {
  static void Prime(AppModeUpdate& app, int state, std::uint32_t firmware_type, bool image_sent) {
    app.m_updateState.store(state);
    app.m_firmwareType.store(firmware_type);
    app.m_imageSent.store(image_sent);
    app.m_readTimeout.store(kReadTimeoutTransferMs);  // a record was chosen
  }
};
