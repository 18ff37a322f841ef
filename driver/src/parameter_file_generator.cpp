// The parameter file generator: numbering the model's variables into the
// channel table, then writing the table out.
//
// The file is written in binary with explicit CR LF, so its bytes are the same
// on every platform, and in the classic locale, so a host's global locale
// can't group the channel numbers. It replaces the target safely: written
// beside the real file and flushed, then put in its place by ReplaceFileW,
// which keeps what the old file was (permissions, owner, attributes).
#include "parameter_file_generator.h"

#include <cwchar>
#include <locale>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>

#include "channel_table.h"
#include "modelgate/limits.h"
#include "modelgate/modelgate.h"
#include "simulator.h"
#include "win32api.h"

namespace modelgate {

namespace {

constexpr char kServerSection[] =
    "[server]\r\n"
    "name = dymosim\r\n"
    "topic = model\r\n"
    "monitor = FALSE\r\n"
    "driver_crash = FALSE\r\n"
    "debug = FALSE\r\n"
    "run_service = FALSE\r\n"
    "connect_attempts = 3\r\n"
    "connect_timeout = 100\r\n"
    "reconnect_attempts = 20\r\n"
    "reconnect_timeout = 200\r\n"
    "operation_timeout = 50\r\n"
    "operation_attempts = 3\r\n"
    "service_path = \"\"\r\n"
    "decimal_char = .\r\n"
    "true_text = 1\r\n"
    "false_text = 0\r\n"
    "item_sep = ,\r\n"
    "data_sep = 0D0A00\r\n"
    "request_limit = 5\r\n"
    "\r\n"
    "[channels]\r\n";

const char* TypeWord(int32_t flags) {
    switch (flags & 3) {
        case DYMOSIM_TYPE_BOOLEAN: return " boolean";
        case DYMOSIM_TYPE_INTEGER: return " integer";
        default: return " real";
    }
}

const char* DirectionWords(int32_t kind) {
    switch (kind) {
        case DYMOSIM_KIND_PARAMETER: return " const";
        case DYMOSIM_KIND_OUTPUT: return " output";
        case DYMOSIM_KIND_INPUT: return " input advicedata";
        default: return " bidirectional";
    }
}

}  // namespace

std::ostream& WriteParameterFileHeader(std::ostream& stream) { return stream << kServerSection; }

std::ostream& WriteChannelLine(std::ostream& stream, const VariableHandle& entry, int32_t number) {
    return stream << number << " = " << TypeWord(entry.flags) << DirectionWords(entry.kind) << ", '" << entry.name
                  << "'\r\n";
}

int32_t NextFreeChannelNumber(int32_t& counter, const RegistryLookup& registry) {
    ++counter;
    while (registry.IsChannelNumberUsed(counter)) ++counter;
    return counter;
}

int32_t NextFreeChannelNumber(int32_t& counter) { return NextFreeChannelNumber(counter, RegistryLookup::Linear()); }

int32_t NextChannelNumberForKind(const VariableHandle& handle, int32_t& inputChannelNumber,
                                 int32_t& outputChannelNumber, int32_t& otherChannelNumber,
                                 const RegistryLookup& registry) {
    switch (handle.kind) {
        case DYMOSIM_KIND_OUTPUT: return NextFreeChannelNumber(outputChannelNumber, registry);
        case DYMOSIM_KIND_INPUT: return NextFreeChannelNumber(inputChannelNumber, registry);
        default: return NextFreeChannelNumber(otherChannelNumber, registry);
    }
}

void EnterModelVariables(const RegistryLookup& registry) {
    DymosimSimulator* simulator = UsableSimulator();
    if (simulator == nullptr) return;
    int32_t inputChannelNumber = 1000;
    int32_t outputChannelNumber = 0;
    int32_t otherChannelNumber = 2000;
    int32_t state = 0;
    VariableHandle myHandle{};
    while (DymosimEnumerateVariables(simulator, &myHandle, &state) != 0) {
        int32_t number = 0;
        if (!registry.FindMappedName(myHandle, number)) {
            number = NextChannelNumberForKind(myHandle, inputChannelNumber, outputChannelNumber, otherChannelNumber,
                                              registry);
        }
        if (VariableHandle* entry = ChannelTableEntry(number)) *entry = myHandle;
    }
}

void EnterModelVariables() {
    // The registry is queried once per variable: an index built for this call
    // keeps that from growing with the registry's size.
    const RegistryLookup registry;
    EnterModelVariables(registry);
}

namespace {

// Hands the stream's text to a file handle in blocks; after a failed write
// the rest is dropped and the failure kept.
class HandleBuffer final : public std::streambuf {
public:
    explicit HandleBuffer(HANDLE file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
    bool Failed() const { return failed_; }

protected:
    int_type overflow(int_type c) override {
        if (!Drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain() {
        const DWORD size = static_cast<DWORD>(pptr() - pbase());
        DWORD written = 0;
        if (size > 0 && !failed_ && !WriteFile(file_, pbase(), size, &written, nullptr)) failed_ = true;
        setp(buffer_, buffer_ + sizeof buffer_);
        return !failed_;
    }

    HANDLE file_;
    char buffer_[4096];
    bool failed_ = false;
};

bool WriteChannelTableTo(HANDLE file) {
    HandleBuffer buffer(file);
    std::ostream parameterFile(&buffer);
    parameterFile.imbue(std::locale::classic());
    WriteParameterFileHeader(parameterFile);
    for (unsigned number = 0; number < kChannelCount; ++number) {
        const VariableHandle& entry = channelTable.entries[number];
        if (entry.name != nullptr) WriteChannelLine(parameterFile, entry, static_cast<int32_t>(number));
    }
    parameterFile.flush();
    return !parameterFile.fail() && !buffer.Failed();
}

// Others may read, write, rename or delete the file meanwhile, as with the
// plain open that the generator has always made.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Truncates or creates the file and writes the table into it.
void WriteInPlace(const wchar_t* fileName) {
    const HANDLE file = CreateFileW(fileName, GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteChannelTableTo(file);
    CloseHandle(file);
}

// The path of the open file with every link resolved, or null.
std::unique_ptr<wchar_t[]> FinalPath(HANDLE file) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    if (size == 0) return nullptr;
    std::unique_ptr<wchar_t[]> path(new (std::nothrow) wchar_t[size]);
    if (path != nullptr) {
        const DWORD length = GetFinalPathNameByHandleW(file, path.get(), size, flags);
        if (length == 0 || length >= size) path.reset();
    }
    return path;
}

// The new text goes to "<real file>.modelgate-<process>-<serial>", created
// exclusively, so a file of that name that something else holds is never
// touched: the next serial is tried instead. A name stays taken only when a
// process died between creating and renaming it, so a few tries suffice.
constexpr wchar_t kSideFileMark[] = L".modelgate-";
constexpr unsigned kSideFileTries = 64;
unsigned sideFileSerial = 0;

wchar_t* AppendHex(wchar_t* cursor, DWORD value) {
    wchar_t digits[8];
    int count = 0;
    do {
        digits[count++] = L"0123456789abcdef"[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    while (count > 0) *cursor++ = digits[--count];
    return cursor;
}

HANDLE CreateSideFile(const wchar_t* realName, std::unique_ptr<wchar_t[]>* sideName) {
    const std::size_t length = std::wcslen(realName);
    const std::size_t markLength = sizeof kSideFileMark / sizeof kSideFileMark[0] - 1;
    sideName->reset(new (std::nothrow) wchar_t[length + markLength + 8 + 1 + 8 + 1]);
    if (*sideName == nullptr) return INVALID_HANDLE_VALUE;
    wchar_t* const markStart = std::wmemcpy(sideName->get(), realName, length) + length;
    wchar_t* const afterMark = AppendHex(std::wmemcpy(markStart, kSideFileMark, markLength) + markLength,
                                         GetCurrentProcessId());
    *afterMark = L'-';
    for (unsigned attempt = 0; attempt < kSideFileTries; ++attempt) {
        *AppendHex(afterMark + 1, sideFileSerial++) = L'\0';
        const HANDLE file = CreateFileW(sideName->get(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

void WriteParameterFile(const wchar_t* fileName) {
    if (fileName == nullptr) return;
    // Truncating the target and then writing would lose the file that was
    // there when a write fails (full disk, I/O error), so the new text is
    // written beside it and takes its place only when complete. What may not
    // be written in place is not replaced either: this open fails as the
    // truncating one would (no permission, read-only, a folder, locked).
    std::unique_ptr<wchar_t[]> realName;
    const HANDLE target =
        CreateFileW(fileName, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
        // A link is followed to the file it names, which is the one replaced.
        // A file under several names would keep the old text under the
        // others if replaced, so it is written in place.
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(target, &information) && information.nNumberOfLinks == 1)
            realName = FinalPath(target);
        CloseHandle(target);
        if (realName == nullptr) {
            WriteInPlace(fileName);
            return;
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return;
    } else if (GetFileAttributesW(fileName) != INVALID_FILE_ATTRIBUTES) {
        // A link to a file not yet there: the plain open creates that file.
        WriteInPlace(fileName);
        return;
    }

    // No target yet: the new file is renamed to the name given, which is then
    // either missing or complete.
    const wchar_t* const replaced = realName != nullptr ? realName.get() : fileName;
    std::unique_ptr<wchar_t[]> sideName;
    const HANDLE side = CreateSideFile(replaced, &sideName);
    if (side == INVALID_HANDLE_VALUE) {
        // No file can be made beside the target (a folder without write
        // permission): written in place as before.
        WriteInPlace(fileName);
        return;
    }
    // Flushed before the rename, so that after a crash the name holds the old
    // text or the new, never a file whose data never reached the disk.
    const bool complete = WriteChannelTableTo(side) && FlushFileBuffers(side);
    if (!CloseHandle(side) || !complete) {
        DeleteFileW(sideName.get());
        return;
    }
    const bool replacedInOneStep =
        realName != nullptr
            ? ReplaceFileW(replaced, sideName.get(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
            : MoveFileExW(sideName.get(), fileName, MOVEFILE_REPLACE_EXISTING);
    if (replacedInOneStep) return;
    // The target can't be replaced (on Windows, a file held open without
    // delete sharing): written in place as before.
    DeleteFileW(sideName.get());
    WriteInPlace(fileName);
}

}  // namespace modelgate

void CreateParameterFile(wchar_t* fileName) {
    modelgate::EnterModelVariables();
    modelgate::WriteParameterFile(fileName);
}
