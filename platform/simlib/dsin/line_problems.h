/* What the readers of dsin.txt and of scenario files share: blanks around a
 * line's parts, and the count of the lines they could not use, each handed
 * to their handler with its number. */
#ifndef DSDLL_LINE_PROBLEMS_H
#define DSDLL_LINE_PROBLEMS_H

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace dsdll {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

/* Handler has Problem(int line, const char* message). */
template <typename Handler>
class LineProblems {
public:
    int Problems() const { return problems_; }

protected:
    explicit LineProblems(Handler& handler) : handler_(handler) {}

#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void
    Problem(int line, const char* format, ...) {
        char message[320];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(message, sizeof message, format, arguments);
        va_end(arguments);
        ++problems_;
        handler_.Problem(line, message);
    }

    Handler& handler_;

private:
    int problems_ = 0;
};

}  // namespace dsdll

#endif
