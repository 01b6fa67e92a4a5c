// Text from outside (a value of the store, a database message, a field of a snapshot) made
// safe to show on a terminal or to write as one line of a log: nothing in it can move the
// cursor, set a window title, end the line or turn the direction of the text around.
//
// Escaped, everything else kept byte for byte:
//   - C0 controls (below 0x20) and DEL as \xNN (lowercase hex), and with bBackslash the
//     backslash too (\x5c, for a name that must not read as a path of keys);
//   - C1 controls written in UTF-8 (U+0080 to U+009F) as \u00NN, and a lone byte 0x80 to 0x9F
//     that belongs to no UTF-8 character (a C1 control to a terminal in an 8-bit code page)
//     as \xNN;
//   - the bidirectional controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to
//     U+2069, and the line and paragraph separators U+2028 and U+2029, as \uNNNN.
// Other bytes that are no UTF-8 (text in an 8-bit code page) are kept as they are.
#pragma once

#include <string>

namespace platform {

std::string PrintableText(const std::string& strText, bool bBackslash = false);

}  // namespace platform
