// GetPrivateProfileSectionW: one section of an INI file, read as Windows
// reads it. One routine (readSection) does the parsing, streaming from the
// file straight into the caller's buffer; it keeps no line in memory, so
// neither a long line nor a long section needs more than the fixed read
// buffer.
#include <fcntl.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "last_error.h"
#include "text_codec.h"
#include "win32_posix.h"
#include "win32_posix_seams.h"

using win32posix::fail;

namespace {

// Bytes read from the file at a time; any size above MB_LEN_MAX works, this
// one takes a typical parameter file in one read.
const size_t kReadChunk = 4096;
static_assert(kReadChunk > MB_LEN_MAX, "a whole character must fit behind a partial one");

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Unicode case folding for section names whatever the thread's locale; null
// when the system has no C.UTF-8.
// Freed when the program ends or the library holding the stand-in is
// unloaded, so a host that unloads the driver leaks nothing.
locale_t utf8Locale() {
    struct OwnedLocale {
        locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        ~OwnedLocale() {
            if (locale != locale_t{}) freelocale(locale);
        }
    };
    static const OwnedLocale owned;
    return owned.locale;
}

wchar_t foldCase(wchar_t c) { return utf8Locale() != locale_t{} ? towlower_l(c, utf8Locale()) : towlower(c); }

// The file's characters, decoded in the thread's locale, or as UTF-8 after a
// byte-order mark; in the locale a byte that does not decode stands for
// U+0080..U+00FF as in the C locale, in UTF-8 it becomes U+FFFD. NULs are
// dropped so they cannot cut an entry short.
// The bytes of one read are decoded in one go and handed on as one run.
class CharSource {
public:
    explicit CharSource(int fd) : fd_(fd), asciiLocale_(win32posix::threadLocaleIsAscii()) {}
    CharSource(const CharSource&) = delete;
    CharSource& operator=(const CharSource&) = delete;

    // The next characters, [*begin, *end), taken as read; false at the end
    // of the file or when reading failed.
    bool nextRun(const wchar_t** begin, const wchar_t** end) {
        if (!decodeMore()) return false;
        *begin = chars_;
        *end = chars_ + count_;
        return true;
    }

    bool failed() const { return failed_; }

private:
    // Decodes what has been read, as far as whole characters surely are;
    // false when no character is left.
    bool decodeMore() {
        count_ = 0;
        while (count_ == 0) {
            if (end_ - begin_ < MB_LEN_MAX && !atEnd_) fill();
            if (begin_ == end_) return false;
            if (!started_) {
                started_ = true;
                if (end_ - begin_ >= 3 && std::memcmp(bytes_ + begin_, "\xEF\xBB\xBF", 3) == 0) {
                    begin_ += 3;
                    utf8_ = true;
                    continue;
                }
            }
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(bytes_);
            // Before safeEnd a character's longest form fits in what was read.
            const size_t safeEnd = atEnd_ ? end_ : end_ - (MB_LEN_MAX - 1);
            size_t at = begin_;
            size_t count = 0;
            while (at < safeEnd && count < kReadChunk) {
                // Every locale glibc offers keeps ASCII as it is; eight
                // bytes of it without a NUL are taken at once.
                if (safeEnd - at >= 8 && kReadChunk - count >= 8) {
                    uint64_t word;
                    std::memcpy(&word, bytes + at, 8);
                    const uint64_t ones = 0x0101010101010101u, tops = 0x8080808080808080u;
                    if (((((word - ones) & ~word) | word) & tops) == 0) {
                        wchar_t* out = chars_ + count;
                        const unsigned char* in = bytes + at;
                        out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = in[3];
                        out[4] = in[4], out[5] = in[5], out[6] = in[6], out[7] = in[7];
                        at += 8;
                        count += 8;
                        continue;
                    }
                }
                const unsigned char byte = bytes[at];
                if (byte < 0x80) {
                    chars_[count] = static_cast<wchar_t>(byte);
                    count += byte != 0;
                    ++at;
                    continue;
                }
                const wchar_t c = decodeBeyondAscii(&at);
                if (c != L'\0') chars_[count++] = c;
            }
            count_ = count;
            begin_ = at;
        }
        return true;
    }

    // The character at bytes_[*at], which is not ASCII; moves *at past it.
    wchar_t decodeBeyondAscii(size_t* at) {
        wchar_t c;
        size_t used = 1;
        if (utf8_) {
            used = win32posix::decodeUtf8(reinterpret_cast<const unsigned char*>(bytes_) + *at, end_ - *at, &c);
        } else if (win32posix::decodeChar(bytes_ + *at, end_ - *at, asciiLocale_, &state_, &c, &used) !=
                   win32posix::Decoded::Char) {
            c = static_cast<wchar_t>(static_cast<unsigned char>(bytes_[*at]));
            used = 1;
        }
        *at += used;
        return c;
    }

    // Keeps the undecoded rest and reads until a whole character is there.
    void fill() {
        std::memmove(bytes_, bytes_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < MB_LEN_MAX && !atEnd_) {
            ssize_t got = posixCalls.read(fd_, bytes_ + end_, sizeof bytes_ - end_);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                atEnd_ = true;
                failed_ = got < 0;
            } else {
                end_ += static_cast<size_t>(got);
            }
        }
    }

    int fd_;
    bool asciiLocale_;
    bool utf8_ = false;
    mbstate_t state_{};
    char bytes_[kReadChunk];
    size_t begin_ = 0;
    size_t end_ = 0;
    // Each byte gives at most one character.
    wchar_t chars_[kReadChunk];
    size_t count_ = 0;
    bool started_ = false;
    bool atEnd_ = false;
    bool failed_ = false;
};

// The caller's buffer seen as an endless list: characters past size-2 are
// counted, not written. Blanks that may turn out to trail are written and
// taken back by rolling back to a mark.
class SectionSink {
public:
    SectionSink(wchar_t* buffer, size_t size) : buffer_(buffer), limit_(size - 2) {}

    void put(wchar_t c) {
        if (length_ < limit_) buffer_[length_] = c;
        ++length_;
    }
    void put(const wchar_t* text, size_t count) {
        if (length_ < limit_) std::wmemcpy(buffer_ + length_, text, count < limit_ - length_ ? count : limit_ - length_);
        length_ += count;
    }
    size_t mark() const { return length_; }
    void rollBack(size_t mark) { length_ = mark; }
    // Whether what has been delivered for good no longer fits; nothing
    // later can change the outcome then.
    bool overflowed() const { return length_ > limit_; }

    // Terminates the list; the result as Windows gives it.
    // A result of 0 or of size-2 always ends in two NULs, so a caller that
    // looks only at the result knows where the list ends.
    DWORD finish() {
        if (length_ >= limit_) {
            buffer_[limit_] = buffer_[limit_ + 1] = L'\0';
            return static_cast<DWORD>(limit_);
        }
        buffer_[length_] = L'\0';
        if (length_ == 0) buffer_[1] = L'\0';
        return static_cast<DWORD>(length_);
    }
    DWORD empty() {
        length_ = 0;
        return finish();
    }

private:
    wchar_t* buffer_;
    size_t limit_;
    size_t length_ = 0;
};

// Follows a line that starts with '[' and tells, once the line is over,
// whether it was a section header (some ']' came) and whether the name
// before the last ']', trimmed, equals the wanted one without regard to
// case. Compares as the characters come, so a header of any length needs no
// storage.
class HeaderMatch {
public:
    HeaderMatch(const wchar_t* name, size_t length) : name_(name), length_(length) {}

    void feed(wchar_t c) {
        if (c == L']') {
            closed_ = true;
            matchesAtClose_ = matching_ && matchedForGood_ == length_;
        }
        if (isBlank(c)) {
            if (!started_) return;
            // Matched blanks count only if more of the name follows.
            if (matching_ && matched_ < length_ && name_[matched_] == c)
                ++matched_;
            else
                blankMismatch_ = true;
            return;
        }
        started_ = true;
        if (!matching_ || blankMismatch_ || matched_ == length_ || foldCase(name_[matched_]) != foldCase(c)) {
            matching_ = false;
            return;
        }
        matchedForGood_ = ++matched_;
    }
    bool isHeader() const { return closed_; }
    bool matches() const { return matchesAtClose_; }

private:
    const wchar_t* name_;
    size_t length_;
    size_t matched_ = 0;
    size_t matchedForGood_ = 0;
    bool started_ = false;
    bool matching_ = true;
    bool blankMismatch_ = false;
    bool closed_ = false;
    bool matchesAtClose_ = false;
};

// Where a line stands: before its first character, in the name (before the
// first '='), before or in the value, or in a line that is not delivered.
enum class LinePart { Leading, Name, ValueLeading, Value, Ignored };

// Whether c ends a run of characters that go to the sink as they are: a
// blank or a line end, and in a name its first '='.
bool endsRun(wchar_t c, LinePart part) {
    return c <= L'=' && (isBlank(c) || c == L'\n' || c == L'\r' || (c == L'=' && part == LinePart::Name));
}

// The one parsing routine: finds the first section called name and
// delivers its entries into sink, until the next section header. Goes
// through the decoded characters a run at a time; within a line, a stretch
// of name or value is copied whole.
void readSection(CharSource& source, const wchar_t* name, size_t nameLength, SectionSink& sink) {
    const size_t kNone = static_cast<size_t>(-1);
    bool inSection = false;
    // Windows (as Wine shows it) keeps only the first of adjacent entries
    // without a key ("=..."); a comment between them keeps both.
    bool afterKeyless = false;
    bool afterCr = false;  // an LF right after a CR ends no line of its own

    // The line being read.
    LinePart part = LinePart::Leading;
    bool keyless = false;
    size_t lineStart = sink.mark();
    size_t blanksStart = kNone;
    bool bracketLine = false;
    HeaderMatch header(name, nameLength);

    // Delivers or drops the line; false when nothing later can be delivered.
    auto endLine = [&]() {
        bool goOn = true;
        if (bracketLine && header.isHeader()) {
            if (inSection) {
                sink.rollBack(lineStart);  // the next section begins
                goOn = false;
            }
            inSection = header.matches();
        } else if (inSection && part == LinePart::Ignored) {
            afterKeyless = false;
        } else if (inSection && part != LinePart::Leading) {
            if (blanksStart != kNone) sink.rollBack(blanksStart);
            if (keyless && afterKeyless) {
                sink.rollBack(lineStart);
            } else {
                sink.put(L'\0');
                afterKeyless = keyless;
                goOn = !sink.overflowed();
            }
        }
        part = LinePart::Leading;
        keyless = false;
        lineStart = sink.mark();
        blanksStart = kNone;
        bracketLine = false;
        header = HeaderMatch(name, nameLength);
        return goOn;
    };

    const wchar_t* p;
    const wchar_t* end;
    while (source.nextRun(&p, &end)) {
        while (p < end) {
            const wchar_t c = *p;
            if (c == L'\n' || c == L'\r') {  // CR LF, LF or CR
                ++p;
                const bool secondHalf = afterCr && c == L'\n';
                afterCr = c == L'\r';
                if (!secondHalf && !endLine()) return;
                continue;
            }
            afterCr = false;
            if (part == LinePart::Ignored) {
                while (p < end && *p != L'\n' && *p != L'\r') ++p;
                continue;
            }
            if (inSection && !bracketLine && (part == LinePart::Name || part == LinePart::Value)) {
                const wchar_t* stretch = p;
                while (p < end && !endsRun(*p, part)) ++p;
                if (p != stretch) {
                    sink.put(stretch, static_cast<size_t>(p - stretch));
                    blanksStart = kNone;
                    continue;
                }
            }
            ++p;

            const bool blank = isBlank(c);
            if (part == LinePart::Leading) {
                if (blank) continue;
                if (c == L';' || (!inSection && c != L'[')) {
                    part = LinePart::Ignored;
                    continue;
                }
                part = LinePart::Name;
                keyless = c == L'=';
                if (c == L'[') {
                    bracketLine = true;
                    if (inSection) sink.put(c);
                    continue;
                }
            }
            if (bracketLine) header.feed(c);
            if (!inSection) continue;
            if (blank) {
                if (part == LinePart::ValueLeading) continue;
                if (blanksStart == kNone) blanksStart = sink.mark();
                sink.put(c);
                continue;
            }
            if (blanksStart != kNone && c == L'=' && part == LinePart::Name) sink.rollBack(blanksStart);
            blanksStart = kNone;
            if (c == L'=' && part == LinePart::Name)
                part = LinePart::ValueLeading;
            else if (part == LinePart::ValueLeading)
                part = LinePart::Value;
            sink.put(c);
        }
    }
    endLine();  // the last line, if no line end follows it
}

}  // namespace

DWORD GetPrivateProfileSectionW(LPCWSTR appName, LPWSTR returnedString, DWORD size, LPCWSTR fileName) {
    if (returnedString == nullptr) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
    if (size < 2) {
        if (size == 1) returnedString[0] = L'\0';
        return fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    }
    SectionSink sink(returnedString, size);
    if (appName == nullptr) return fail(ERROR_INVALID_PARAMETER, sink.empty());
    std::string path;
    if (fileName == nullptr || !win32posix::narrowText(fileName, &path))
        return fail(ERROR_FILE_NOT_FOUND, sink.empty());
    int fd = posixCalls.open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail(ERROR_FILE_NOT_FOUND, sink.empty());

    // The wanted name, trimmed as the names in the file are.
    size_t nameLength = std::wcslen(appName);
    while (nameLength > 0 && isBlank(*appName)) ++appName, --nameLength;
    while (nameLength > 0 && isBlank(appName[nameLength - 1])) --nameLength;

    bool failed;
    {
        CharSource source(fd);
        readSection(source, appName, nameLength, sink);
        failed = source.failed();
    }
    posixCalls.close(fd);
    if (failed) return fail(ERROR_READ_FAULT, sink.empty());
    return sink.finish();
}
