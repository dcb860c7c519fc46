// CUpdateApp: runs the one update dialog modally; the program ends with it.
#pragma once

#include "platform/services.h"
#include "dialog/afx.h"

class CUpdateApp : public platform::CWinApp {
 public:
  explicit CUpdateApp(const platform::Services& services) : services_(services) {}
  bool InitInstance() override;

 private:
  platform::Services services_;
};
