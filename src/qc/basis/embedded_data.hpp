// The data files compiled into the basis-set library (see data/README.md) and the archives
// opened over them. An archive is opened once per process and shared read-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zephra/support/result.hpp"
#include "zephra/support/zip_archive.hpp"

namespace zephra::qc {

extern const unsigned char kBseArchiveBytes[];
extern const std::size_t kBseArchiveBytes_size;
extern const unsigned char kGthArchiveBytes[];
extern const std::size_t kGthArchiveBytes_size;
extern const unsigned char kBseBibliographyBytes[];
extern const std::size_t kBseBibliographyBytes_size;

const Result<ZipArchive, ZipError>& embedded_bse_archive();
const Result<ZipArchive, ZipError>& embedded_gth_archive();
std::string_view embedded_bse_bibliography();

// Reads a file on disk whole; failures give the system's text, "{reason} (os error {code})".
Result<std::string, std::string> read_disk_file(const std::string& path);

}  // namespace zephra::qc
