#include "app/updateapp.h"

#include "app/updatedlg.h"

bool CUpdateApp::InitInstance() {
  CUpdateDlg dlg(services_, nullptr);
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  // False: the program ends once the dialog has closed.
  return false;
}
