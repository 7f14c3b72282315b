#pragma once
// This folder holds the text pieces: conversions, small parsers, printf-style
// formatting, the command-line splitter, the redaction list and window classes.
//
// Text conversions between UTF-8 (how the program keeps text) and UTF-16
// (what paths and window-system calls use). Also pulls in the hexadecimal,
// Base64 and small text-parsing helpers, so one include gives all of them.
//
// Replacing forms turn every invalid sequence into U+FFFD (one per maximal
// invalid subpart); strict forms give an empty result for any invalid input.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes/base64.h"
#include "common/bytes/hex.h"
#include "common/text/text_parse.h"

namespace qv {

// UTF-16 -> UTF-8, lone surrogates become U+FFFD.
// The string form, like the pointer form, stops at the first zero unit (a
// buffer filled by a call that leaves zeros behind gives just its text); the
// view and (pointer, length) forms are counted and convert every unit, zeros
// included. A null pointer gives "".
std::string to_utf8(const std::u16string& wide);
std::string to_utf8(std::u16string_view wide);
std::string to_utf8(const char16_t* wide);
std::string to_utf8(const char16_t* wide, std::size_t length);
std::string wide_view_to_utf8(const char16_t* wide, std::size_t length);

// UTF-16 -> UTF-8; any invalid unit gives an empty text.
std::string to_utf8_strict(std::u16string_view wide);

// UTF-8 -> UTF-16, invalid sequences become U+FFFD.
std::u16string to_utf16(std::string_view text);
std::u16string utf8_to_wide_n(std::string_view text);
// Stops at the first zero byte; a null pointer gives an empty string.
std::u16string utf8_to_wide(const char* text);

// UTF-8 -> UTF-16; any invalid sequence gives an empty string.
std::u16string utf8_to_wide_strict(std::string_view text);

// At most max bytes of the text, never ending inside a UTF-8 character: a
// last character that the cut (or the text itself) left incomplete is
// dropped. Nothing else is checked or changed.
std::string utf8_prefix(std::string_view text, std::size_t max);

}  // namespace qv
