#include "protocol/firmware_transfer.h"

#include <utility>

void FirmwareTransfer::Take(SelectedFirmware selected) {
  m_file.close();
  m_firmwareHeader = selected.header;
  desVersion = selected.header.version;
  m_flashAddress = selected.header.address;
  m_imageLength = selected.header.length;
  read_pos = 0;
  offset_pos = selected.offset;
  m_image = std::move(selected.image);
}
