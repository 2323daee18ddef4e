#include "zephra/support/json_reader.hpp"

#include <algorithm>
#include <cmath>

#include "zephra/support/text_scan.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::jsonr {

std::string Node::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return fmt("boolean `{}`", b);
    case Type::UInt: return fmt("integer `{}`", u);
    case Type::Int: return fmt("integer `{}`", i);
    case Type::Float: return fmt("floating point `{:?}`", f);
    case Type::String: return fmt("string {}", quote(s));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

ObjectView::ObjectView(const Node& object) {
  if (object.type != Node::Type::Object) return;
  members_.reserve(object.members.size());
  for (const auto& [key, value] : object.members) members_.emplace_back(key, &value);
  // Stable by key, so that among equal keys the one written last ends up last and wins.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  std::vector<Member> unique;
  unique.reserve(members_.size());
  for (const Member& m : members_) {
    if (!unique.empty() && unique.back().first == m.first) unique.back() = m;
    else unique.push_back(m);
  }
  members_ = std::move(unique);
}

const Node* ObjectView::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? it->second : nullptr;
}

std::string ParseError::display() const { return fmt("{} at line {} column {}", message, pos.line, pos.column); }

namespace {

constexpr int kMaxDepth = 127;

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<Node, ParseError> document() {
    skip_ws();
    Node n = ZTRY(value(1));
    skip_ws();
    if (i_ < t_.size()) return fail("trailing characters");
    return n;
  }

 private:
  Position here() const { return {line_, col_}; }
  void advance() {
    if (t_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) advance();
  }
  Err<ParseError> fail(std::string m) const { return make_err(ParseError{std::move(m), here()}); }

  Result<Node, ParseError> value(int depth) {
    if (i_ >= t_.size()) return fail("EOF while parsing a value");
    Node n;
    n.pos = here();
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (depth > kMaxDepth) return fail("recursion limit exceeded");
      advance();
      skip_ws();
      const char close = c == '{' ? '}' : ']';
      n.type = c == '{' ? Node::Type::Object : Node::Type::Array;
      if (i_ < t_.size() && t_[i_] == close) {
        advance();
        n.end = here();
        return n;
      }
      for (;;) {
        skip_ws();
        if (n.type == Node::Type::Object) {
          if (i_ >= t_.size() || t_[i_] != '"') return fail(i_ >= t_.size() ? "EOF while parsing an object" : "key must be a string");
          const Position kp = here();
          std::string key = ZTRY(string_body());
          skip_ws();
          if (i_ >= t_.size() || t_[i_] != ':') return fail("expected `:`");
          advance();
          skip_ws();
          Node v = ZTRY(value(depth + 1));
          n.members.emplace_back(std::move(key), std::move(v));
          n.key_positions.push_back(kp);
        } else {
          n.items.push_back(ZTRY(value(depth + 1)));
        }
        skip_ws();
        if (i_ >= t_.size()) return fail(n.type == Node::Type::Object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (t_[i_] == ',') {
          advance();
          continue;
        }
        if (t_[i_] == close) {
          advance();
          n.end = here();
          return n;
        }
        return fail(n.type == Node::Type::Object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    if (c == '"') {
      n.type = Node::Type::String;
      n.s = ZTRY(string_body());
    } else if (t_.substr(i_, 4) == "null") {
      n.type = Node::Type::Null;
      for (int k = 0; k < 4; ++k) advance();
    } else if (t_.substr(i_, 4) == "true") {
      n.type = Node::Type::Bool;
      n.b = true;
      for (int k = 0; k < 4; ++k) advance();
    } else if (t_.substr(i_, 5) == "false") {
      n.type = Node::Type::Bool;
      for (int k = 0; k < 5; ++k) advance();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ZTRY_VOID(number(n));
    } else {
      return fail("expected value");
    }
    n.end = here();
    return n;
  }

  Result<void, ParseError> number(Node& n) {
    const std::size_t start = i_;
    bool is_float = false;
    if (t_[i_] == '-') advance();
    auto digits = [&] {
      std::size_t k = 0;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') advance(), ++k;
      return k;
    };
    const std::size_t int_start = i_;
    if (digits() == 0) return fail("invalid number");
    if (t_[int_start] == '0' && i_ - int_start > 1) return fail("invalid number");
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      advance();
      if (digits() == 0) return fail("invalid number");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) advance();
      if (digits() == 0) return fail("invalid number");
    }
    const std::string_view text = t_.substr(start, i_ - start);
    if (!is_float) {
      if (text[0] == '-') {
        if (auto v = parse_int<std::int64_t>(text)) {
          n.type = Node::Type::Int;
          n.i = *v;
          return {};
        }
      } else if (auto v = parse_int<std::uint64_t>(text)) {
        n.type = Node::Type::UInt;
        n.u = *v;
        return {};
      }
    }
    n.type = Node::Type::Float;
    n.f = *parse_f64(text);
    if (!std::isfinite(n.f)) return fail("number out of range");
    return {};
  }

  Result<unsigned, ParseError> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      const char c = t_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return fail("invalid escape");
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) out += static_cast<char>(0xc0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3f));
    else if (cp < 0x10000)
      out += static_cast<char>(0xe0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
          out += static_cast<char>(0x80 | (cp & 0x3f));
    else
      out += static_cast<char>(0xf0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), out += static_cast<char>(0x80 | (cp & 0x3f));
  }

  Result<std::string, ParseError> string_body() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      const char c = t_[i_];
      if (c == '"') {
        advance();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        if (static_cast<unsigned char>(c) >= 0x80) {
          const std::size_t s0 = i_;
          std::size_t j = i_;
          if (text::next_scalar(t_, j) == 0xfffd && !text::is_valid_utf8(t_.substr(s0, j - s0))) return fail("invalid unicode code point");
          out.append(t_.substr(s0, j - s0));
          col_ += 1;
          i_ = j;
        } else {
          out += c;
          advance();
        }
        continue;
      }
      advance();
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      const char e = t_[i_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = ZTRY(hex4());
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (t_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            advance();
            advance();
            const unsigned lo = ZTRY(hex4());
            if (lo < 0xdc00 || lo > 0xdfff) return fail("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return fail("invalid unicode code point");
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t line_ = 1, col_ = 1;
};

}  // namespace

Result<Node, ParseError> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace zephra::jsonr
