#pragma once
// qr_svg: a text as a QR code drawn in SVG, for invite links, deputy texts
// and relay addresses the page shows as scannable codes.
//
// The symbol comes from libqrencode at error-correction level M, in the
// smallest version that holds the data (the encoder picks the version, the
// segment modes and the mask). Around it goes a quiet zone of 4 light
// modules; one SVG user unit is one module, so the page scales the picture
// to whatever box it gives it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qv::app {

// The most a QR code holds at level M: 5596 characters, all digits, in
// version 40. Longer input cannot fit in any mode and is refused unread.
inline constexpr std::size_t kQrMaxBytes = 5596;

// The answer for `data`:
//  - "boş içerik" when nothing but Unicode white space (or nothing at all)
//    is in it; bytes that are not valid UTF-8 count as content;
//  - "QR üretilemedi: data too long" when it does not fit version 40 at
//    level M (2331 bytes of lower-case letters still fit, 2332 do not);
//    the encoder's other refusals in the same form with their reason;
//    input longer than kQrMaxBytes is refused so before it is encoded;
//  - otherwise the SVG markup, on one line: the svg start tag with xmlns,
//    viewBox "0 0 N N", shape-rendering, role and aria-label in this order;
//    a white N × N rect; one black path with a closed 1 × 1 square
//    "M{x} {y}h1v1h-1z" per dark module, row by row; the end tag.
// The data is encoded exactly as given (white space at its ends included).
std::expected<std::string, std::string> qr_svg(std::string_view data);

}  // namespace qv::app
