// Drawing gatehost's table when a run ends: the results command `dsres`,
// which the build puts beside gatehost, plots the table's file. It is
// started with an argument vector and never through a shell, so no file or
// channel name can change what runs. gatehost's own folder, where the
// build puts what gatehost starts or loads, is found here too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gatehost {

// The text that Windows' C runtime splits back into exactly these
// arguments: each one quoted, quotes and the backslashes before them
// escaped. The first argument, the program, is quoted without escapes, as
// the runtime reads it; it may not hold a quote. In both widths, since the
// tests check the narrow one and Windows takes the wide one.
template <typename Char>
std::basic_string<Char> WindowsCommandLine(const std::vector<std::basic_string<Char>>& arguments) {
    std::basic_string<Char> line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += Char(' ');
        line += Char('"');
        std::size_t backslashes = 0;
        for (Char c : arguments[i]) {
            if (i > 0 && c == Char('\\')) {
                ++backslashes;
                continue;
            }
            // Backslashes count only before a quote; a quote needs one more.
            line.append(i > 0 && c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
            backslashes = 0;
            line += c;
        }
        // The closing quote must not be escaped by backslashes at the end.
        line.append(2 * backslashes, Char('\\'));
        line += Char('"');
    }
    return line;
}

// The arguments of `dsres plot` for the table's columns (headings, each
// once) into the picture plot.
std::vector<std::string> PlotArguments(const std::string& table, const std::vector<std::string>& columns,
                                       const std::string& plot);

// The folder of this executable, where the build puts the results command
// and the fmu folder; empty when it cannot be found. Wide on Windows, where
// file names are.
#if defined(_WIN32)
std::wstring OwnFolder();
#else
std::string OwnFolder();
#endif

// Runs the results command beside this executable on the finished table and
// waits for it. Empty when the picture was written; otherwise why not (the
// command's own message is on standard error already).
std::string PlotTable(const std::string& table, const std::vector<std::string>& columns, const std::string& plot);

}  // namespace gatehost
