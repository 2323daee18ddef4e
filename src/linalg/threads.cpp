// Thread settings, the range splitter and the pool's worker test.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "zephra/linalg/threads.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

thread_local bool t_in_pool_task = false;
thread_local bool t_pool_worker = false;

// Marks the pool's worker threads as they join it, so that nested calls made on them stay
// serial.
class WorkerMarker : public tbb::task_scheduler_observer {
 public:
  WorkerMarker() { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) t_pool_worker = true;
  }
};

void ensure_marker() {
  static WorkerMarker marker;
  (void)marker;
}

bool is_unicode_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

std::string escape_bytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

LResult<ThreadSetting> parse_thread_setting(std::string_view name, std::string_view raw) {
  if (!valid_utf8(raw)) return invalid_input(fmt("{} must be valid UTF-8, got {}", name, escape_bytes(raw)));
  std::size_t b = 0, e = raw.size();
  while (b < e && is_unicode_space(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && is_unicode_space(static_cast<unsigned char>(raw[e - 1]))) --e;
  const std::string_view v = raw.substr(b, e - b);
  if (v.size() == 4) {
    bool is_auto = true;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = v[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "auto"[i]) is_auto = false;
    }
    if (is_auto) return ThreadSetting{ThreadSetting::Kind::Auto, 0};
  }
  auto refuse = [&] { return invalid_input(fmt("{} must be a positive integer or 'auto', got {}", name, quote(v))); };
  std::size_t i = 0;
  if (i < v.size() && v[i] == '+') ++i;
  if (i == v.size()) return refuse();
  std::uint64_t value = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return refuse();
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(v[i] - '0'), &value))
      return refuse();
  }
  if (value == 0) return invalid_input(fmt("{} must be positive, got 0", name));
  return ThreadSetting{ThreadSetting::Kind::Count, value};
}

LResult<ThreadSetting> read_thread_setting(std::string_view name) {
  // Variable names are short; the terminated copy stays on the stack, since every threaded
  // routine reads its setting on each call and a solve in an SCF loop must not allocate.
  char key[128];
  if (name.size() >= sizeof key) return ThreadSetting{};
  std::memcpy(key, name.data(), name.size());
  key[name.size()] = '\0';
  const char* raw = std::getenv(key);
  if (raw == nullptr) return ThreadSetting{};
  return parse_thread_setting(name, raw);
}

std::size_t pool_thread_count() {
  ensure_marker();
  const int n = tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool on_pool_worker() {
  ensure_marker();
  return t_pool_worker;
}

bool in_pool_task() { return t_in_pool_task; }

namespace {
thread_local std::size_t t_serial_region_depth = 0;
}  // namespace

std::size_t serial_region_depth() { return t_serial_region_depth; }
SerialRegionGuard::SerialRegionGuard() { ++t_serial_region_depth; }
SerialRegionGuard::~SerialRegionGuard() {
  if (t_serial_region_depth > 0) --t_serial_region_depth;
}

InPoolTaskGuard::InPoolTaskGuard() : previous_(t_in_pool_task) { t_in_pool_task = true; }
InPoolTaskGuard::~InPoolTaskGuard() { t_in_pool_task = previous_; }

LResult<std::size_t> resolve_pool_threads(std::string_view variable, std::uint64_t work, std::uint64_t divisor,
                                          std::uint64_t items) {
  ThreadSetting s = ZTRY(read_thread_setting(variable));
  if (s.kind == ThreadSetting::Kind::Unset) s = ZTRY(read_thread_setting("TB_THREADS"));
  if (s.kind == ThreadSetting::Kind::Unset) return std::size_t{1};
  if (on_pool_worker() || in_pool_task()) return std::size_t{1};
  const std::size_t p = pool_thread_count();
  if (p == 0) return invalid_input("available thread count must be positive");
  std::uint64_t t = s.kind == ThreadSetting::Kind::Auto ? p : std::min<std::uint64_t>(p, s.count);
  t = std::min<std::uint64_t>(t, divisor == 0 ? t : work / divisor);
  t = std::min<std::uint64_t>(t, items);
  return static_cast<std::size_t>(std::max<std::uint64_t>(t, 1));
}

void split_into_ranges(const std::uint64_t* w, std::size_t n, std::size_t k, std::vector<WorkRange>& out) {
  out.clear();
  if (n == 0) return;
  const std::size_t p = std::max<std::size_t>(std::min(n, k), 1);
  if (p == 1) {
    out.emplace_back(0, n);
    return;
  }
  unsigned __int128 total = 0;
  for (std::size_t i = 0; i < n; ++i) total += w[i];
  unsigned __int128 target = (total + p - 1) / p;
  if (target < 1) target = 1;
  unsigned __int128 acc = 0;
  std::size_t s = 0, e = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += std::max<std::uint64_t>(w[i], 1);
    if (e + 1 < p && acc >= target && n - i >= p - e) {
      out.emplace_back(s, i + 1);
      s = i + 1;
      acc = 0;
      ++e;
    }
  }
  if (s < n) out.emplace_back(s, n);
}

std::vector<WorkRange> split_into_ranges(const std::vector<std::uint64_t>& weights, std::size_t parts) {
  std::vector<WorkRange> out;
  split_into_ranges(weights.data(), weights.size(), parts, out);
  return out;
}

}  // namespace zephra::linalg
