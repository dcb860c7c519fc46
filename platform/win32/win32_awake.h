// Windows: the calling thread's execution state keeps the system out of
// sleep for as long as a flash runs.
#pragma once

#include <memory>

#include "platform/awake.h"

namespace platform::win32 {

std::unique_ptr<Awake> MakeWin32Awake();

}  // namespace platform::win32
