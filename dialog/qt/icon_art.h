// The character picture of icon 152 (app/resources/icon152.txt), compiled
// in by the build so that the program and the hicolor PNGs share it.
#pragma once

namespace platform::qt {
extern const char kIcon152Text[];
}
