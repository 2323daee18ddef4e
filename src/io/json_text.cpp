#include "zephra/io/json_text.hpp"

#include <cmath>
#include <cstdio>

#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {
namespace {

Result<void, std::string> write_string(std::string& out, const std::string& s) {
  if (!is_valid_utf8(s)) return make_err(std::string("string is not valid UTF-8"));
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return {};
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

template <class J>
Result<void, std::string> write_value(std::string& out, const J& v, int indent, int level, bool lenient) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) {
        if (lenient) {
          out += "null";
          return {};
        }
        return make_err("non-finite float " + format_f64(d) + " has no JSON form");
      }
      out += format_f64_debug(d);
      return {};
    }
    case nlohmann::json::value_t::string: return write_string(out, v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        ZTRY_VOID(write_value(out, e, indent, level + 1, lenient));
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        ZTRY_VOID(write_string(out, it.key()));
        out += indent >= 0 ? ": " : ":";
        ZTRY_VOID(write_value(out, it.value(), indent, level + 1, lenient));
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      return {};
    }
    default: return make_err(std::string("value has no JSON form"));
  }
}

}  // namespace

Result<void, std::string> write_json(std::string& out, const Json& value, int indent, int level) {
  return write_value(out, value, indent, level, false);
}
Result<void, std::string> write_json(std::string& out, const OrderedJson& value, int indent, int level) {
  return write_value(out, value, indent, level, false);
}

std::string compact_json_text(const Json& value) {
  std::string out;
  (void)write_value(out, value, -1, 0, true);
  return out;
}

}  // namespace zephra::io
