// The command line gatehost hands CreateProcessW for the results command,
// split again by the rules of Windows' C runtime (written out here), must
// give back exactly the arguments it was made of: no name in a table or on
// gatehost's command line may split into two, lose a backslash or become
// an option.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results_plot.h"

namespace {

// The runtime's split: the program up to its closing quote; then blanks
// separate arguments, quotes toggle quoting, 2n backslashes before a quote
// give n and the quote acts, 2n+1 give n and a literal quote, backslashes
// before anything else stand as they are.
std::vector<std::string> SplitLikeTheRuntime(const std::string& line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    if (line.empty() || line[0] != '"') return arguments;
    std::size_t close = line.find('"', 1);
    arguments.push_back(line.substr(1, close - 1));
    i = close + 1;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string argument;
        bool quoted = false;
        for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else {
                    quoted = !quoted;
                }
            } else {
                argument.append(backslashes, '\\');
                if (i < line.size()) argument += line[i];
                else break;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::string> arguments = {
        "C:\\Program Files\\Python\\py.exe",
        "-3",
        "C:\\modelgate\\bin\\dsres.py",
        "plot",
        "--output=runs\\first try.png",
        "--",
        "",
        "a\"quote",
        "ends in a backslash\\",
        "\\\\server\\share\\",
        "two\\\\\"quotes\"\\",
        "1:bloodProperties2.sO2",
        "tab\tand space",
        "& | < > ^ %PATH%",
    };
    std::string line = gatehost::WindowsCommandLine(arguments);
    EXPECT_EQ(SplitLikeTheRuntime(line), arguments) << line;
}

TEST(WindowsCommandLine, QuotesEveryArgument) {
    EXPECT_EQ(gatehost::WindowsCommandLine(std::vector<std::string>{"C:\\py.exe", "a\\b", "c d\\"}),
              "\"C:\\py.exe\" \"a\\b\" \"c d\\\\\"");
    EXPECT_EQ(gatehost::WindowsCommandLine(std::vector<std::wstring>{L"p", L"\""}), L"\"p\" \"\\\"\"");
}

}  // namespace
