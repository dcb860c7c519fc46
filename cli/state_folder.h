// The folder the resume points live in, trusted only as far as it may be:
// on Linux a directory of this user's that no other user may write, opened
// once per use, every file in it reached from the opened folder, never
// followed through a symbolic link and opened without waiting (a FIFO is
// no state file), new files made under unpredictable names. On Windows the
// folder is the user's own profile's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace cli {

class StateFolder {
 public:
  // `create`: make the folder (for this user alone) when it is missing.
  StateFolder(const std::filesystem::path& dir, bool create);
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  // Opened and trusted; else Why() says why not (or it is Missing()).
  bool Usable() const;
  // Nothing there yet (when opened without creating it).
  bool Missing() const;
  const std::string& Why() const;

  // The text of the state file `name` (up to 64 kB); false when it is
  // missing, or (with *why) no regular file.
  bool Read(const std::filesystem::path& name, std::string* text, std::string* why) const;
  // Takes the lock file `name` (made if missing), waiting a bounded time
  // for another program's hold; held until the folder object goes.
  bool Lock(const std::filesystem::path& name, std::string* why);
  // Writes `text` whole under a new name and renames it over `name`, so a
  // reader never sees half a file.
  bool Replace(const std::filesystem::path& name, const std::string& text, std::string* why) const;
  // The name itself goes, whatever it is (a link is not followed).
  void Remove(const std::filesystem::path& name) const;
  bool Exists(const std::filesystem::path& name) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli
