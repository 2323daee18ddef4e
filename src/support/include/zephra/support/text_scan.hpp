// The one tolerant tokenizer behind every structure text format: UTF-8 checks, Unicode white
// space, line cutting and whitespace-separated tokens. Views returned point into the caller's
// text; nothing is copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::text {

// Unicode White_Space property (tab to carriage return, space, NEL, NBSP, the general
// punctuation spaces, line and paragraph separators, ideographic space).
bool is_unicode_whitespace(char32_t c);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar starting at `i` and advances `i` past it. Malformed bytes decode as
// U+FFFD and advance by one byte, so walking never stalls.
char32_t next_scalar(std::string_view text, std::size_t& i);

// Length in bytes of the white space that starts at `i` (0 when the scalar there is not white).
std::size_t whitespace_length_at(std::string_view text, std::size_t i);

// Lines cut at each line feed; one carriage return directly before a line feed goes with it.
// A last line without a line feed counts; an empty remainder after the last line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when nothing but Unicode white space is left after trimming.
bool is_blank(std::string_view text);

// Whitespace-separated tokens (Unicode white space, empty pieces dropped).
std::vector<std::string_view> split_whitespace(std::string_view text);
// Same, appended to `out` (cleared first) so that hot loops reuse one vector.
void split_whitespace_into(std::string_view text, std::vector<std::string_view>& out);
// The first token, or an empty view when the text is blank.
std::string_view first_token(std::string_view text);

// ASCII A-Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace zephra::text
