// Where a stopped or failed boot-mode flash ended, kept between runs so the
// same command continues there (after reading back what was written).
//
// One file per backend and boot loader product, so that emulated and real
// runs, and runs on two kinds of controller at once, never share one. A
// file holds a point per controller path: two controllers of one product
// stopped together keep a point each. The path is no part of the match,
// only a preference: a replug may give the same controller another path
// (a new hidrawN, a new interface instance on Windows), and the read-back
// before resuming keeps a point taken by another controller safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapped_file.h"

namespace cli {

class StateFolder;

struct ResumePoint {
  std::string backend;  // "usb" or "emulated"
  std::string device;   // the controller's path
  std::uint32_t pid = 0;
  std::string package;  // absolute path (bytes on Linux, UTF-8 on Windows)
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t hash = 0;  // of the record's image bytes
  std::uint32_t confirmed = 0;

  // The same record of the same package on the same kind of controller.
  bool SameRecord(const ResumePoint& other) const;
};

// The record at `offset` of `package` as a resume key (its length and the
// hash of its image); nullopt when it does not lie whole in the file. Reads
// that record's image only.
std::optional<ResumePoint> RecordKey(const platform::MappedFile& package, std::int64_t offset, std::uint32_t pid);
// `key` made the key of `image`, the image a flash took: the point then
// names what the controller holds, even where the package changed between
// the key's read and the flash's.
void KeyToImage(ResumePoint* key, const std::vector<std::uint8_t>& image);

class ResumeStore {
 public:
  // The store in `dir`; an empty one keeps nothing.
  explicit ResumeStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // $XDG_STATE_HOME/varnix-update (~/.local/state/varnix-update), or
  // %LOCALAPPDATA%\varnix-update on Windows.
  static std::filesystem::path DefaultDir();

  // The point saved for `key`'s record: the one of `key.device` when there
  // is one, else another path's. A damaged or foreign file is ignored
  // (with a trace line). A state folder that is not this user's alone is
  // not read: *refused then says why.
  std::optional<ResumePoint> Load(const ResumePoint& key, std::string* refused = nullptr) const;
  // Keeps `point` as its controller's, replacing an older one of that
  // path; false with *why when it could not be written. Writers in one
  // process and (on Linux) in several never lose each other's points. The
  // folder is made for this user alone; one that another user owns or may
  // write is refused, and nothing in it is followed through a link or
  // opened unless it is a regular file.
  bool Save(const ResumePoint& point, std::string* why) const;
  // Forgets the point of `key.device`, and any of `key`'s record (the
  // controller may have been known by another path).
  void Clear(const ResumePoint& key) const;

  // The file of `key`'s backend and product.
  std::filesystem::path FileFor(const ResumePoint& key) const;

 private:
  std::vector<ResumePoint> ReadAll(const StateFolder& folder, const ResumePoint& key) const;
  bool WriteAll(const StateFolder& folder, const ResumePoint& key, const std::vector<ResumePoint>& points,
                std::string* why) const;

  std::filesystem::path dir_;
};

}  // namespace cli
