// The structure-file readers tokenise through the shared text scanner of the support layer.
#pragma once

#include "zephra/support/text_scan.hpp"

namespace zephra::io {

using text::ascii_iequals;
using text::ascii_lower;
using text::first_token;
using text::is_blank;
using text::is_unicode_whitespace;
using text::is_valid_utf8;
using text::next_scalar;
using text::split_lines;
using text::split_whitespace;
using text::split_whitespace_into;
using text::starts_with;
using text::trim;
using text::trim_end;
using text::whitespace_length_at;

}  // namespace zephra::io
