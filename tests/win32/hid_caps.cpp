// Prints what Windows (or Wine) reports for each present HID interface, one
// line each, tab-separated: the interface path, the USB ids, the report
// lengths from the capabilities (report id byte included) and the usage
// page; then what the backend's Describe makes of it. For comparing what
// the backend meets with what it assumes.
//
//   path	vvvv:pppp	in=N	out=N	feature=N	page=0xPPPP
//   path	describe	port=...	serial=...	interface=N	input=N	output=N
//
// With `--hold vvvv:pppp MS` it plays another program instead: it opens
// every interface with those ids for reading and writing, shared both ways
// (as Windows and game launchers hold game controllers), says
// "holding PATH" for each, and keeps them open for MS milliseconds.
#include "platform/win32/win32_windows.h"

extern "C" {
#include <hidsdi.h>
}

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/utf.h"
#include "platform/win32/win32_hid_bus.h"

namespace {

int Hold(const wchar_t* ids, const wchar_t* ms) {
  unsigned vid = 0, pid = 0;
  if (std::swscanf(ids, L"%x:%x", &vid, &pid) != 2) return 2;
  std::vector<platform::win32::FileHandle> held;
  platform::win32::EnumerateHidInterfaces(platform::win32::SetupApi::System(), [&](const std::wstring& path) {
    platform::win32::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                   nullptr));
    if (!file.Valid()) return true;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (::HidD_GetAttributes(file.Get(), &attributes) && attributes.VendorID == vid && attributes.ProductID == pid) {
      std::printf("holding %s\n", platform::ToUtf8(path).c_str());
      held.push_back(std::move(file));
    }
    return true;
  });
  std::fflush(stdout);
  if (held.empty()) return 1;
  ::Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"--hold") == 0) return Hold(argv[2], argv[3]);
  platform::win32::Win32HidBus bus;
  platform::win32::EnumerateHidInterfaces(platform::win32::SetupApi::System(), [&](const std::wstring& path) {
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
    platform::HidInterfaceDetails details;
    bus.Describe(path, &details);
    std::printf("%s\tdescribe\tport=%s\tserial=%s\tinterface=%d\tinput=%u\toutput=%u\n",
                platform::ToUtf8(path).c_str(), platform::ToUtf8(details.port).c_str(),
                platform::ToUtf8(details.serial).c_str(), details.interface_number, details.input_report_bytes,
                details.output_report_bytes);
    return true;
  });
  std::fflush(stdout);
  return 0;
}
