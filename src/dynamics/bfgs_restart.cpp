// The BFGS restart file: a line-oriented text holding the run's settings, the last start point
// with its forces and the approximate Hessian, in atomic units.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "zephra/dynamics/optimizer.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra {
namespace {

constexpr const char* kHeader = "orvel-bfgs-restart-v1";

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}
  CalcResult<std::string> next(std::string_view name) {
    std::string line;
    if (!std::getline(in_, line)) {
      if (in_.bad()) return make_err(CalcError::io("read error"));
      return make_err(invalid(fmt("missing {} line", name)));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) return make_err(CalcError::io("stream did not contain valid UTF-8"));
    return line;
  }

 private:
  std::istream& in_;
};

CalcResult<std::uint64_t> parse_count(std::string_view token, std::string_view name) {
  auto r = parse_int<std::uint64_t>(token);
  if (!r) return make_err(invalid(fmt("{}: {}", name, r.error())));
  return *r;
}

CalcResult<double> parse_value(std::string_view token, std::string_view name) {
  auto r = parse_f64(token);
  if (!r) return make_err(invalid(fmt("{}: {}", name, r.error())));
  return *r;
}

CalcResult<double> parse_scalar(const std::string& line, std::string_view key) {
  const auto w = words(line);
  if (w.size() != 2 || w[0] != key) return make_err(invalid(fmt("invalid {} line: {}", key, line)));
  return parse_value(w[1], key);
}

CalcResult<std::optional<std::vector<double>>> parse_vector(const std::string& line, std::string_view key) {
  const auto w = words(line);
  if (w.size() < 2 || w[0] != key) return make_err(invalid(fmt("invalid {} line: {}", key, line)));
  if (w.size() == 2 && w[1] == "none") return std::optional<std::vector<double>>{};
  const std::uint64_t n = ZTRY(parse_count(w[1], key));
  const std::size_t got = w.size() - 2;
  if (got != n) return make_err(invalid(fmt("{} length mismatch: got {}, expected {}", key, got, n)));
  std::vector<double> v;
  v.reserve(got);
  for (std::size_t i = 2; i < w.size(); ++i) v.push_back(ZTRY(parse_value(w[i], key)));
  return std::optional<std::vector<double>>{std::move(v)};
}

// Shortest round-trip decimals, so every value (tiny ones included) survives a write and read.
void write_values(std::ostream& out, std::span<const double> values) {
  for (double v : values) out << ' ' << format_f64(v);
}

}  // namespace

std::vector<std::string> format_restart_values(std::span<const double> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(format_fixed(v, 17));
  return out;
}

BfgsState bfgs_restart_state(std::optional<std::vector<std::vector<double>>> rows, BfgsState rest) {
  rest.hessian.reset();
  if (rows) {
    const std::size_t r = rows->size();
    const std::size_t c = r ? (*rows)[0].size() : 0;
    ColumnMatrix m{r, c, std::vector<double>(r * c, 0.0)};
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t j = 0; j < c && j < (*rows)[i].size(); ++j) m(i, j) = (*rows)[i][j];
    rest.hessian = std::move(m);
  }
  return rest;
}

CalcResult<BfgsState> read_bfgs_restart(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return BfgsState{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_err(CalcError::from_errno(errno ? errno : EIO));
  LineReader reader(in);
  const std::string header = ZTRY(reader.next("BFGS restart header"));
  if (trim(header) != kHeader) return make_err(invalid(fmt("invalid BFGS restart header: {}", header)));
  BfgsState state;
  {
    const std::string line = ZTRY(reader.next("max_steps"));
    const auto w = words(line);
    if (w.size() != 2 || w[0] != "max_steps") return make_err(invalid(fmt("invalid {} line: {}", "max_steps", line)));
    state.max_steps = ZTRY(parse_count(w[1], "max_steps"));
  }
  state.fmax = ZTRY(parse_scalar(ZTRY(reader.next("fmax")), "fmax"));
  state.maxstep_bohr = ZTRY(parse_scalar(ZTRY(reader.next("maxstep_bohr")), "maxstep_bohr"));
  state.alpha = ZTRY(parse_scalar(ZTRY(reader.next("alpha")), "alpha"));
  state.pos0 = ZTRY(parse_vector(ZTRY(reader.next("pos0")), "pos0"));
  state.forces0 = ZTRY(parse_vector(ZTRY(reader.next("forces0")), "forces0"));
  const std::string hline = ZTRY(reader.next("hessian"));
  std::optional<std::vector<std::vector<double>>> rows;
  if (trim(hline) != "hessian none") {
    const auto w = words(hline);
    if (w.size() != 3 || w[0] != "hessian") return make_err(invalid(fmt("invalid hessian restart line: {}", hline)));
    const std::uint64_t r = ZTRY(parse_count(w[1], "hessian nrows"));
    const std::uint64_t c = ZTRY(parse_count(w[2], "hessian ncols"));
    rows.emplace();
    // Rows are read one by one until the announced count: a corrupted count ends at the file's
    // end with the missing-line message instead of reserving memory for it.
    for (std::uint64_t i = 0; i < r; ++i) {
      const std::string line = ZTRY(reader.next("hessian row"));
      std::vector<double> row;
      for (auto token : words(line)) row.push_back(ZTRY(parse_value(token, "hessian value")));
      if (row.size() != c) return make_err(invalid(fmt("hessian row length mismatch: got {}, expected {}", row.size(), c)));
      rows->push_back(std::move(row));
    }
  }
  return bfgs_restart_state(std::move(rows), std::move(state));
}

CalcResult<void> write_bfgs_restart(const std::string& path, const BfgsState& state) {
  std::ostringstream out;
  out << kHeader << '\n';
  out << "max_steps " << state.max_steps << '\n';
  out << "fmax " << format_f64(state.fmax) << '\n';
  out << "maxstep_bohr " << format_f64(state.maxstep_bohr) << '\n';
  out << "alpha " << format_f64(state.alpha) << '\n';
  auto vector_line = [&](const char* key, const std::optional<std::vector<double>>& v) {
    out << key;
    if (!v) {
      out << " none\n";
      return;
    }
    out << ' ' << v->size();
    if (v->empty()) out << ' ';
    write_values(out, *v);
    out << '\n';
  };
  vector_line("pos0", state.pos0);
  vector_line("forces0", state.forces0);
  if (!state.hessian) {
    out << "hessian none\n";
  } else {
    const ColumnMatrix& h = *state.hessian;
    out << "hessian " << h.rows << ' ' << h.cols << '\n';
    for (std::size_t i = 0; i < h.rows; ++i) {
      for (std::size_t j = 0; j < h.cols; ++j) {
        if (j) out << ' ';
        out << format_f64(h(i, j));
      }
      out << '\n';
    }
  }
  const std::string text = out.str();
  // Write beside the target and rename: the old file survives any failure.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return make_err(CalcError::from_errno(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    return make_err(CalcError::from_errno(ok ? errno : write_errno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return make_err(CalcError::from_errno(e));
  }
  return {};
}

}  // namespace zephra
