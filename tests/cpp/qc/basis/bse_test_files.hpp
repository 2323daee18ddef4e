// Small BSE documents on disk for the loader tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class BseTempDir {
 public:
  BseTempDir() {
    root_ = std::filesystem::temp_directory_path() /
            ("zephra_bse_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(root_);
  }
  ~BseTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes `text` to root/relative and returns the path.
  std::string write(const std::string& relative, const std::string& text) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string root() const { return root_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};
