#include "zephra/core/chemical_formula.hpp"

#include <cmath>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra {
namespace {

CalcError invalid(std::string message) { return CalcError::invalid_input(std::move(message)); }

// Groups nest without bound in the grammar; the parser stops at this depth instead of
// exhausting the stack.
constexpr int kMaxGroupDepth = 256;
// Largest run list a scaled group may expand to.
constexpr std::uint64_t kMaxRuns = std::uint64_t{1} << 24;

struct Amount {
  double value = 1.0;
  std::optional<std::uint64_t> whole = 1;  // absent when the digits exceed 64 bits
};

struct Part {
  std::map<std::string, double> totals;
  std::optional<std::vector<FormulaRun>> runs = std::vector<FormulaRun>{};
};

// One segment as Unicode characters, each kept as its UTF-8 bytes (an invalid byte stands alone).
std::vector<std::string_view> split_characters(std::string_view text) {
  std::vector<std::string_view> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    chars.push_back(text.substr(i, len));
    i += len;
  }
  return chars;
}

class SegmentParser {
 public:
  explicit SegmentParser(std::string_view segment) : segment_(segment), chars_(split_characters(segment)) {}

  CalcResult<Part> parse() {
    Amount multiplier;
    if (pos_ < chars_.size() && is_digit(chars_[pos_])) multiplier = ZTRY(read_amount());
    Part body = ZTRY(read_body(false, 0));
    ZTRY_VOID(scale(body, multiplier));
    return body;
  }

  CalcResult<void> merge(Part& whole, const Part& part) const {
    for (const auto& [symbol, amount] : part.totals) {
      double& total = whole.totals[symbol];
      total += amount;
      if (!std::isfinite(total)) return make_err(too_large());
    }
    if (!whole.runs || !part.runs) {
      whole.runs.reset();
      return {};
    }
    for (const auto& run : *part.runs) ZTRY_VOID(push_run(*whole.runs, run));
    return {};
  }

 private:
  static bool is_digit(std::string_view c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }
  static bool is_upper(std::string_view c) { return c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z'; }
  static bool is_lower(std::string_view c) { return c.size() == 1 && c[0] >= 'a' && c[0] <= 'z'; }

  CalcError too_large() const { return invalid(fmt("formula '{}' is too large", segment_)); }

  CalcResult<Amount> read_amount() {
    std::string digits;
    while (pos_ < chars_.size() && is_digit(chars_[pos_])) digits += chars_[pos_++];
    if (digits.empty()) return Amount{};
    Amount amount;
    amount.value = parse_f64(digits).value_or(HUGE_VAL);
    if (!std::isfinite(amount.value))
      return make_err(invalid(fmt("formula '{}' contains a negative or non-finite amount", segment_)));
    auto whole = parse_int<std::uint64_t>(digits);
    amount.whole = whole ? std::optional<std::uint64_t>(*whole) : std::nullopt;
    return amount;
  }

  CalcResult<void> push_run(std::vector<FormulaRun>& runs, const FormulaRun& run) const {
    if (run.count == 0) return {};
    if (!runs.empty() && runs.back().symbol == run.symbol) {
      auto sum = checked_add<std::uint64_t>(runs.back().count, run.count);
      if (!sum) return make_err(too_large());
      runs.back().count = *sum;
      return {};
    }
    runs.push_back(run);
    return {};
  }

  CalcResult<void> scale(Part& part, const Amount& amount) const {
    for (auto& [symbol, total] : part.totals) {
      total *= amount.value;
      if (!std::isfinite(total)) return make_err(too_large());
    }
    if (!amount.whole) {
      part.runs.reset();
      return {};
    }
    if (!part.runs) return {};
    const std::uint64_t k = *amount.whole;
    std::vector<FormulaRun>& runs = *part.runs;
    if (k == 0) {
      runs.clear();
    } else if (runs.size() == 1) {
      auto product = checked_mul<std::uint64_t>(runs.front().count, k);
      if (!product) return make_err(too_large());
      runs.front().count = *product;
    } else if (runs.size() > 1) {
      auto total_runs = checked_mul<std::uint64_t>(k, runs.size());
      if (!total_runs || *total_runs > kMaxRuns) return make_err(too_large());
      std::vector<FormulaRun> copies;
      copies.reserve(static_cast<std::size_t>(*total_runs));
      for (std::uint64_t copy = 0; copy < k; ++copy)
        for (const auto& run : runs) ZTRY_VOID(push_run(copies, run));
      runs = std::move(copies);
    }
    return {};
  }

  CalcResult<Part> read_body(bool closed_by_paren, int depth) {
    if (depth > kMaxGroupDepth)
      return make_err(invalid(fmt("formula '{}' nests groups deeper than {}", segment_, kMaxGroupDepth)));
    Part part;
    while (pos_ < chars_.size()) {
      const std::string_view c = chars_[pos_];
      if (closed_by_paren && c == ")") {
        ++pos_;
        return part;
      }
      if (c == "(") {
        ++pos_;
        Part group = ZTRY(read_body(true, depth + 1));
        const Amount amount = ZTRY(read_amount());
        ZTRY_VOID(scale(group, amount));
        ZTRY_VOID(merge(part, group));
        continue;
      }
      if (is_upper(c)) {
        std::string symbol(c);
        ++pos_;
        if (pos_ < chars_.size() && is_lower(chars_[pos_])) symbol += chars_[pos_++];
        const Amount amount = ZTRY(read_amount());
        double& total = part.totals[symbol];
        total += amount.value;
        if (!std::isfinite(total)) return make_err(too_large());
        if (!amount.whole) {
          part.runs.reset();
        } else if (part.runs) {
          ZTRY_VOID(push_run(*part.runs, FormulaRun{symbol, *amount.whole}));
        }
        continue;
      }
      return make_err(
          invalid(fmt("formula '{}' has invalid character '{}' at position {}", segment_, c, pos_)));
    }
    if (closed_by_paren) return make_err(invalid(fmt("formula '{}' has an unclosed group", segment_)));
    return part;
  }

  std::string_view segment_;
  std::vector<std::string_view> chars_;
  std::size_t pos_ = 0;
};

}  // namespace

CalcResult<ChemicalFormula> parse_formula(std::string_view text) {
  Part whole;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view segment =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    SegmentParser parser(segment);
    const Part part = ZTRY(parser.parse());
    ZTRY_VOID(parser.merge(whole, part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ZTRY_VOID(check_composition(whole.totals));
  return ChemicalFormula{std::move(whole.totals), std::move(whole.runs)};
}

CalcResult<void> check_composition(const std::map<std::string, double>& totals) {
  for (const auto& [symbol, amount] : totals) {
    const bool shape = (symbol.size() == 1 || symbol.size() == 2) && symbol[0] >= 'A' && symbol[0] <= 'Z' &&
                       (symbol.size() == 1 || (symbol[1] >= 'a' && symbol[1] <= 'z'));
    if (!shape) return make_err(invalid(fmt("{} contains an invalid symbol {}", "formula", quote(symbol))));
    if (!std::isfinite(amount) || amount < 0.0)
      return make_err(invalid(fmt("{} contains a negative or non-finite amount for {}", "formula", symbol)));
  }
  return {};
}

CalcResult<std::vector<std::pair<Element, std::uint64_t>>> formula_element_runs(std::string_view text) {
  const ChemicalFormula formula = ZTRY(parse_formula(text));
  if (!formula.runs)
    return make_err(invalid(fmt("formula '{}' cannot be expanded into integer species", text)));
  std::vector<std::pair<Element, std::uint64_t>> out;
  out.reserve(formula.runs->size());
  for (const auto& run : *formula.runs) {
    auto element = element_from_symbol(run.symbol);
    if (!element) return make_err(CalcError(std::move(element).error()));
    out.emplace_back(*element, run.count);
  }
  return out;
}

}  // namespace zephra
