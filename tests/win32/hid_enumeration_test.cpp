// The search of the HID interface class as SetupAPI answers it, with a
// scripted SetupAPI: detail buffers sized by the first interface, a longer
// path later on, and interfaces whose detail query keeps failing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32_hid_bus.h"

namespace {

using platform::win32::EnumerateHidInterfaces;
using platform::win32::kDetailQueryAttempts;

struct FakeInterface {
  std::wstring path;
  int failures = 0;  // filled detail queries that fail although the buffer is big enough
};

// Plays a list of interfaces to the search and records what it is asked. Results and counters are
// public, so the tests set and read them directly.
class ScriptedSetupApi final : public platform::win32::SetupApi {
 public:
  explicit ScriptedSetupApi(std::vector<FakeInterface> interfaces) : interfaces_(std::move(interfaces)) {}

  void GetHidGuid(GUID* guid) override { *guid = kGuid; }

  HDEVINFO GetClassDevs(const GUID* guid, DWORD flags) override {
    flags_ = flags;
    guid_ok_ = std::memcmp(guid, &kGuid, sizeof kGuid) == 0;
    return refuse_set_ ? INVALID_HANDLE_VALUE : kSet;
  }

  BOOL EnumDeviceInterfaces(HDEVINFO set, const GUID*, DWORD index, SP_DEVICE_INTERFACE_DATA* data) override {
    // A search that does not end on its own is stopped here and shows in
    // the call count.
    if (set != kSet || ++enum_calls_ > kCallLimit) return FALSE;
    // Recorded before the range check, so the index past the last interface, which ends a full
    // search, is part of the expected lists.
    enumerated_.push_back(index);
    if (index >= interfaces_.size() || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return FALSE;
    // Reserved carries the index to GetDeviceInterfaceDetail, which has no other way to tell which
    // interface is meant.
    data->Reserved = index;
    return TRUE;
  }

  BOOL GetDeviceInterfaceDetail(HDEVINFO, SP_DEVICE_INTERFACE_DATA* data, SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                DWORD size, DWORD* required) override {
    FakeInterface& it = interfaces_.at(data->Reserved);
    // The fixed part up to DevicePath plus the path with its null. For kShort, 27 characters, that
    // is 4 + 28 * 2 = 60 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (it.path.size() + 1) * sizeof(wchar_t));
    // A query without a buffer asks just for the size. As in SetupAPI it reports the size and
    // still returns FALSE with ERROR_INSUFFICIENT_BUFFER, so the caller must not take that for a
    // failure.
    if (!detail) {
      ++size_queries_;
      if (required) *required = needed;
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // cbSize has to hold the size of the fixed structure, not that of the allocated buffer.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      ::SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    if (size < needed) {
      if (required) *required = needed;
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Reached only with a big enough buffer, so a query that was too small does not use up a
    // scripted failure.
    if (it.failures > 0) {
      --it.failures;
      ::SetLastError(ERROR_DEV_NOT_EXIST);
      return FALSE;
    }
    std::memcpy(detail->DevicePath, it.path.c_str(), (it.path.size() + 1) * sizeof(wchar_t));
    return TRUE;
  }

  BOOL DestroyDeviceInfoList(HDEVINFO set) override {
    if (set == kSet) ++destroyed_;
    return TRUE;
  }

  static constexpr int kCallLimit = 1000;
  static constexpr GUID kGuid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  // An arbitrary value that is only compared, never dereferenced.
  inline static const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5e7));

  std::vector<FakeInterface> interfaces_;
  bool refuse_set_ = false;
  DWORD flags_ = 0;
  bool guid_ok_ = false;
  int enum_calls_ = 0;
  int size_queries_ = 0;
  int destroyed_ = 0;
  std::vector<DWORD> enumerated_;
};

// Returns the visited paths in order. The visitor asks to stop once stop_after paths are in: with
// 1, the first path makes 1 < 1 false. The default is never reached.
std::vector<std::wstring> Search(ScriptedSetupApi& api, std::size_t stop_after = SIZE_MAX) {
  std::vector<std::wstring> seen;
  EnumerateHidInterfaces(api, [&](const std::wstring& path) {
    seen.push_back(path);
    return seen.size() < stop_after;
  });
  return seen;
}

const std::wstring kShort = L"\\\\?\\hid#vid_0483&pid_5750#1";
const std::wstring kLong = L"\\\\?\\hid#vid_f055&pid_3208#7&2a1b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(HidEnumerationTest, DetailQueryFailuresAreRetriedOnTheSameIndexAWhileThenSkipped) {
  struct Case {
    const char* name;
    std::vector<FakeInterface> interfaces;
    std::vector<std::wstring> expect_seen;
    std::vector<DWORD> expect_enumerated;  // indices asked for, in order
    int expect_size_queries;
  };
  // A repeated index is a retry. In the first case index 1 appears twice because kLong does not
  // fit the buffer made for kShort; the second size query makes a larger one, which then also
  // serves index 2. The interface with 1000 failures gets three attempts with a size query each,
  // and the next interface needs one more, so 3 + 1 = 4.
  const Case cases[] = {
      {"a later, longer path gets a new buffer and is not missed",
       {{kShort}, {kLong}, {kShort}},
       {kShort, kLong, kShort},
       {0, 1, 1, 2, 3},
       2},
      {"a shorter path reuses the buffer", {{kLong}, {kShort}}, {kLong, kShort}, {0, 1, 2}, 1},
      {"one failure, then the same interface answers",
       {{kShort, 1}, {kShort}},
       {kShort, kShort},
       {0, 0, 1, 2},
       2},
      {"an interface that keeps failing is skipped, the next one still found",
       {{kLong, 1000}, {kShort}},
       {kShort},
       {0, 0, 0, 1, 2},
       kDetailQueryAttempts + 1},
      {"no interfaces", {}, {}, {0}, 0},
  };
  // The index list 0, 0, 0 is written out by hand; a changed attempt count stops the build here
  // instead of failing the table in a puzzling way.
  static_assert(kDetailQueryAttempts == 3, "the table spells out three attempts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSetupApi api(c.interfaces);
    EXPECT_EQ(Search(api), c.expect_seen);
    EXPECT_EQ(api.enumerated_, c.expect_enumerated);
    EXPECT_EQ(api.size_queries_, c.expect_size_queries);
    EXPECT_EQ(api.flags_, 0x12u) << "DIGCF_PRESENT | DIGCF_DEVICEINTERFACE";
    EXPECT_TRUE(api.guid_ok_);
    // Holds for every case, also for the empty list and for skipped interfaces.
    EXPECT_EQ(api.destroyed_, 1);
  }
}

TEST(HidEnumerationTest, TheVisitorEndsTheSearchAndTheSetIsDestroyedOnce) {
  ScriptedSetupApi api({{kShort}, {kLong}, {kShort}});
  EXPECT_EQ(Search(api, 1), std::vector<std::wstring>{kShort});
  // Index 1 is never asked for: the visitor's false ends the search at once, yet the set is still
  // released.
  EXPECT_EQ(api.enumerated_, std::vector<DWORD>{0});
  EXPECT_EQ(api.destroyed_, 1);

  ScriptedSetupApi refused({{kShort}});
  refused.refuse_set_ = true;
  EXPECT_TRUE(Search(refused).empty());
  EXPECT_EQ(refused.enum_calls_, 0);
  EXPECT_EQ(refused.destroyed_, 0) << "an invalid set is not destroyed";
}

}  // namespace
