// The file layer of the BSE library: paths under the virtual root name entries of the embedded
// archive, every other path a file on disk; the file-name conventions of BSE documents.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "../embedded_data.hpp"
#include "bse_paths.hpp"
#include "zephra/qc/basis/bse.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace bse {

PathComponents split_path(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

std::string path_key(std::string_view path) {
  const PathComponents c = split_path(path);
  std::string key = c.absolute ? "/" : "";
  for (std::size_t k = 0; k < c.parts.size(); ++k) {
    if (k > 0) key += '/';
    key += c.parts[k];
  }
  return key;
}

std::string join_path(std::string_view root, std::string_view relative) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace bse

namespace {

std::string_view last_component(std::string_view path) {
  const auto parts = bse::split_path(path).parts;
  return parts.empty() ? std::string_view{} : parts.back();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> embedded_entry_name(std::string_view path) {
  const bse::PathComponents c = bse::split_path(path);
  if (!c.absolute || c.parts.size() < 2 || c.parts[0] != kEmbeddedBseRoot.substr(1)) return std::nullopt;
  std::string entry;
  for (std::size_t k = 1; k < c.parts.size(); ++k) {
    if (k > 1) entry += '/';
    entry += c.parts[k];
  }
  return entry;
}

BseResult<std::string> read_basis_data_file(std::string_view path) {
  if (auto entry = embedded_entry_name(path)) {
    const auto& archive = embedded_bse_archive();
    if (!archive) return make_err(BseError::invalid_data(fmt("invalid embedded basis archive: {}", archive.error().message)));
    const auto index = archive->find(*entry);
    if (!index) {
      return make_err(BseError::invalid_request(
          fmt("failed to read embedded basis data file {}: {}", path, archive->read(*entry).error().message)));
    }
    auto bytes = archive->read(*index);
    if (!bytes)
      return make_err(BseError::invalid_data(fmt("embedded basis data file {} is not valid UTF-8: {}", path, bytes.error().message)));
    std::string text(bytes->begin(), bytes->end());
    if (!text::is_valid_utf8(text))
      return make_err(BseError::invalid_data(fmt("embedded basis data file {} is not valid UTF-8: {}", path,
                                                 "stream did not contain valid UTF-8")));
    return text;
  }
  auto text = read_disk_file(std::string(path));
  if (!text) return make_err(BseError::invalid_request(fmt("failed to read basis data file {}: {}", path, text.error())));
  if (!text::is_valid_utf8(*text))
    return make_err(BseError::invalid_request(
        fmt("failed to read basis data file {}: {}", path, "stream did not contain valid UTF-8")));
  return std::move(*text);
}

bool basis_data_file_exists(std::string_view path) {
  if (auto entry = embedded_entry_name(path)) {
    const auto& archive = embedded_bse_archive();
    return archive && archive->find(*entry).has_value();
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec);
}

std::optional<std::string> document_base_name(std::string_view path) {
  const std::string_view file = text::trim(last_component(path));
  if (file.empty() || !text::is_valid_utf8(file)) return std::nullopt;
  for (std::string_view suffix : {std::string_view(".table.json"), std::string_view(".element.json"), std::string_view(".json")}) {
    if (!ends_with(file, suffix)) continue;
    std::string_view base = file.substr(0, file.size() - suffix.size());
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      const std::string_view version = base.substr(dot + 1);
      if (std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
        base = base.substr(0, dot);
    }
    base = text::trim(base);
    if (!base.empty()) return std::string(base);
  }
  return std::nullopt;
}

std::optional<std::string> sibling_metadata_path(std::string_view path) {
  if (ends_with(last_component(path), ".metadata.json")) return std::nullopt;
  const auto base = document_base_name(path);
  if (!base) return std::nullopt;
  // Replace the last component, keeping the rest of the path as written.
  std::string_view head = path;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  const std::size_t slash = head.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string() : std::string(head.substr(0, slash + 1));
  return dir + *base + ".metadata.json";
}

std::optional<std::string> basis_name_from_file_name(std::string_view path) {
  if (auto base = document_base_name(path)) return base;
  const std::string_view file = last_component(path);
  if (file.empty() || !text::is_valid_utf8(file)) return std::nullopt;
  const std::size_t dot = file.rfind('.');
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  const std::string_view trimmed = text::trim(stem);
  if (trimmed.empty()) return std::nullopt;
  return std::string(stem);
}

}  // namespace zephra::qc
