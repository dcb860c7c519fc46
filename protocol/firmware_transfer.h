// FirmwareTransfer: the record an update sends, as the selection chose it
// (its header, where it stands in the package, its image), and how far the
// transfer has gone through the image. Each protocol object owns one; the
// selection's choice is handed to it whole, and front ends read what it
// sent from the update's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/package.h"

class FirmwareTransfer {
 public:
  // The selection's choice: the transfer starts at the image's first byte.
  void Take(SelectedFirmware selected);
  // Nothing chosen: a fresh start.
  void Clear() { Take(SelectedFirmware()); }

  const firmware_Header& Header() const { return m_firmwareHeader; }
  // The record's version word, as it is written to the controller
  // (desVersion), its address (m_flashAddress) and its image's length
  // (m_imageLength), as its header gives them.
  std::uint32_t Version() const { return m_firmwareHeader.version; }
  std::uint32_t FlashAddress() const { return m_firmwareHeader.address; }
  std::uint32_t ImageLength() const { return m_firmwareHeader.length; }
  // The record header's offset in the package.
  std::int32_t RecordOffset() const { return offset_pos; }
  const std::vector<std::uint8_t>& Image() const { return m_image; }

  // Image bytes sent so far (read for the updater, written for the loader).
  std::uint32_t Sent() const { return read_pos; }
  void SetSent(std::uint32_t bytes) { read_pos = bytes; }

  // The stream the image goes out through; closing one that is not open
  // does nothing.
  void OpenStream() { m_file.open(m_image); }
  void CloseStream() { m_file.close(); }
  bool StreamOpen() const { return m_file.is_open(); }
  void SeekStream(std::size_t at) { m_file.seek(at); }
  std::size_t ReadStream(std::uint8_t* out, std::size_t n) { return m_file.read(out, n); }

 private:
  firmware_Header m_firmwareHeader;
  std::int32_t offset_pos = 0;
  std::uint32_t read_pos = 0;
  // Read once by the selection; streamed through m_file.
  std::vector<std::uint8_t> m_image;
  ImageStream m_file;
};
