// Generating a complete parameter file for the running model: every variable
// gets a channel, listed channels keep their numbers, the rest are numbered by
// kind (outputs from 1, inputs from 1001, all others from 2001).
//
// The generator fills the channel table as it numbers; it only queries the
// registry. Reading parameter files is channel_map.h's.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "channel_table.h"
#include "dsdll.h"

namespace modelgate {

// The [server] section and the "[channels]" line, CR LF after every line.
std::ostream& WriteParameterFileHeader(std::ostream& stream);

// "<number> =  <type> <direction>, '<name>'" and CR LF; entry must carry a name.
std::ostream& WriteChannelLine(std::ostream& stream, const VariableHandle& entry, int32_t number);

// Why a line for name would not read back as that name (the reader takes
// the text between the first two single quotes, and the file is read as
// text in the thread's ANSI code page), as words to follow "its name"; null
// when it reads back unchanged.
const char* UnreadableNameReason(const char* name);

// Advances counter past every number that the registry lists and returns
// the number it rests on. Numbers given earlier are not remembered: only the
// registry is skipped.
int32_t NextFreeChannelNumber(int32_t& counter);
int32_t NextFreeChannelNumber(int32_t& counter, const RegistryLookup& registry);

// The next free number of the handle's range: kind 4 outputs, kind 5 inputs,
// every other kind the third counter. Counters are not stopped at the end of
// their range.
int32_t NextChannelNumberForKind(const VariableHandle& handle, int32_t& inputChannelNumber,
                                 int32_t& outputChannelNumber, int32_t& otherChannelNumber,
                                 const RegistryLookup& registry);

// Enters every variable of the usable simulator in the channel table under
// its number; a number past the table gets no entry. Does nothing without a
// usable simulator.
void EnterModelVariables();
// The same, answering the registry queries from registry.
void EnterModelVariables(const RegistryLookup& registry);

// Writes the header and one line per named table entry, in channel order, to
// fileName, replacing the file. An entry whose name would not read back
// (UnreadableNameReason) gets a comment line instead, and a line on
// standard output says which, with the name: such a line would map its
// number to another variable or to none. The new text goes to a file of a unique name
// beside the real file (a symbolic link is followed; the link stays), is
// flushed to disk and takes the real file's place in one step, with its
// permissions, owner and attributes, only when completely written: a failed
// write leaves the previous file as it was. A file under more than one name,
// one that can't be replaced in one step, or one beside which no file can be
// made, is written in place. A target that exists but can't be written
// (read-only, no permission, a folder), a path that can't be opened, and
// null, write nothing and report nothing.
void WriteParameterFile(const wchar_t* fileName);

}  // namespace modelgate
