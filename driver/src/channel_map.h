// Reading the [channels] section of a parameter file into the channel table
// and the registry.
//
// An entry reads "<number text>=<rest>"; the name is what stands between the
// first two single quotes of the rest ("x" when they enclose nothing), the
// rest of the rest is ignored. Writing parameter files is the generator's.
#pragma once

#include <cstddef>

#include "modelgate/limits.h"

namespace modelgate {

// Empties the registry, then maps every listed channel: the simulator's lookup
// fills the table entry, and the registry records the pair even when the model
// lacks the name, so the number stays reserved. An entry without "=", with a
// number text or name over kMaxNameChars, with fewer than two quotes, with a
// number outside the table or beyond the registry's room is skipped whole.
// Without a usable simulator only the lookups are skipped. A missing file or
// section maps nothing.
void ReadChannelMap(const wchar_t* fileName);

// Converts the number text that starts at text[index] and ends before the
// entry's first "=" as atoi does, each character narrowed to its low byte.
// Leaves index just past the "=". False when the entry has no "=" or the
// number text is longer than kMaxNameChars; a value too large for a long
// comes back clamped, so it is still outside the table.
bool ParseChannelNumber(const wchar_t* text, std::size_t& index, long& number);

// Writes the name between the first two single quotes of the rest that
// starts at text[index] into variableName, "x" when they enclose nothing, and
// leaves index on the entry's terminating NUL. False, with variableName
// unspecified, when the rest has fewer than two quotes or the name is longer
// than kMaxNameChars.
bool ExtractQuotedName(const wchar_t* text, std::size_t& index, wchar_t (&variableName)[kNameBufferChars]);

}  // namespace modelgate
