/*
 * Swaps in another record and zeroes the sent count.
 */
#include "protocol/firmware_transfer.h"

#include <utility>

void FirmwareTransfer::Take(SelectedFirmware selected) {
  // Closed before the image it streams is replaced.
  m_file.close();
  m_firmwareHeader = selected.header;
  read_pos = 0;
  offset_pos = selected.offset;
  m_image = std::move(selected.image);
}
