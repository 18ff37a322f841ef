/* Text from an FMU (a value, an entry's name, a path) quoted for a message.
 *
 * Messages go to standard error and to dslog.txt one line each, so nothing
 * an FMU writes may start a line of its own there or steer a terminal:
 * every control character is shown as an escape. One routine for the whole
 * FMU library, the unpacker, the description reader and the model library
 * alike. */
#ifndef FMU_QUOTE_H
#define FMU_QUOTE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace fmu {

/* 'text' with C0 controls and DEL as \xNN, C1 controls and the Unicode line
 * and paragraph separators as \uNNNN; past maxBytes of text, cut at the
 * last whole character there and followed by "...". */
std::string Quoted(std::string_view text, std::size_t maxBytes = std::string_view::npos);

}  // namespace fmu

#endif
