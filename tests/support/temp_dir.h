/*
 * Creates a uniquely named directory on construction, hands out paths below it and deletes the
 * tree on destruction.
 */
#pragma once
// A directory under /tmp removed with its content at the end of a test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace procurat::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; when it fails, path_ stays
    // empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "procurat-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = File(name);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace procurat::testing
