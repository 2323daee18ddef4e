// Writes one file per writer variant into a directory, for the HDF5 library's tools to open.
// Usage: hdf5_write_samples <directory>. The expected contents are restated in peer_check.py.
#include <cstdio>
#include <string>

#include "samples.hpp"

using namespace zephra::hdf5;
using namespace zephra::hdf5::samples;

namespace {

bool save(const std::string& dir, const char* name, Hdf5Writer w) {
  Bytes out;
  auto r = Hdf5Writer::write(std::move(w), out);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name, r.error().display().c_str());
    return false;
  }
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = save(dir, "empty.h5", Hdf5Writer{});
  ok = save(dir, "basic.h5", basic()) && ok;
  ok = save(dir, "strings.h5", strings()) && ok;
  ok = save(dir, "chunks.h5", chunks()) && ok;
  ok = save(dir, "userblock.h5", userblock()) && ok;
  ok = save(dir, "dense_root.h5", dense_root()) && ok;
  return ok ? 0 : 1;
}
