// Unicode text helpers shared by the name lookups of the engines.
#pragma once

#include <string>
#include <string_view>

namespace zephra {

// The full Unicode lower-case form of UTF-8 text: every code point mapped by the Unicode
// lower-case mapping, U+0130 to "i" followed by a combining dot above, and capital sigma to
// final sigma at the end of a word (preceded by a cased letter and not followed by one, case
// ignorable marks skipped both ways). Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

// The text as UTF-8, every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace zephra
