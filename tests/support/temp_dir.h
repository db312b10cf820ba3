// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace presence::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The UTF-8 path of `name` inside the folder.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file, or "<missing>" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

/// Creates or replaces the file at the UTF-8 path `path` with exactly `bytes`.
void writeBytes(const std::string& path, std::string_view bytes);

}  // namespace presence::testing
