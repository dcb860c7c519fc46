// Prints what Windows (or Wine) reports for each present HID interface, one
// line each, tab-separated: the interface path, the USB ids, the report
// lengths from the capabilities (report id byte included) and the usage
// page. For comparing what the backend meets with what it assumes.
//
//   path	vvvv:pppp	in=N	out=N	feature=N	page=0xPPPP
#include "platform/win32/win32_windows.h"

extern "C" {
#include <hidsdi.h>
}

#include <cstdio>

#include "platform/utf.h"
#include "platform/win32/win32_hid_bus.h"

int wmain() {
  platform::win32::EnumerateHidInterfaces(platform::win32::SetupApi::System(), [](const std::wstring& path) {
    // No access asked: attributes and capabilities need none, and the
    // system's keyboards and mice refuse any other.
    HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("%s\topen failed: error %lu\n", platform::ToUtf8(path).c_str(),
                  static_cast<unsigned long>(::GetLastError()));
      return true;
    }
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    ::HidD_GetAttributes(file, &attributes);
    HIDP_CAPS caps{};
    PHIDP_PREPARSED_DATA data = nullptr;
    if (::HidD_GetPreparsedData(file, &data)) {
      ::HidP_GetCaps(data, &caps);
      ::HidD_FreePreparsedData(data);
    }
    std::printf("%s\t%04x:%04x\tin=%u\tout=%u\tfeature=%u\tpage=0x%04x\n", platform::ToUtf8(path).c_str(),
                attributes.VendorID, attributes.ProductID, caps.InputReportByteLength, caps.OutputReportByteLength,
                caps.FeatureReportByteLength, caps.UsagePage);
    ::CloseHandle(file);
    return true;
  });
  std::fflush(stdout);
  return 0;
}
