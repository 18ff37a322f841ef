// The parameter file generator: numbering the model's variables into the
// channel table, then writing the table out.
//
// The file is written in binary with explicit CR LF, so its bytes are the same
// on every platform, and in the classic locale, so a host's global locale
// can't group the channel numbers.
#include "parameter_file_generator.h"

#include <cwchar>
#include <fstream>
#include <locale>
#include <memory>
#include <new>
#include <ostream>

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

constexpr int32_t kOutputKind = 4;
constexpr int32_t kInputKind = 5;
constexpr int32_t kConstantKind = 1;

const char* TypeWord(int32_t flags) {
    switch (flags & 3) {
        case 1: return " boolean";
        case 2: return " integer";
        default: return " real";
    }
}

const char* DirectionWords(int32_t kind) {
    switch (kind) {
        case kConstantKind: return " const";
        case kOutputKind: return " output";
        case kInputKind: return " input advicedata";
        default: return " bidirectional";
    }
}

// The stream takes 8-bit paths; the thread's code page is the one in which a
// path converted to wide and back keeps its bytes.
std::unique_ptr<char[]> NarrowPath(const wchar_t* fileName) {
    const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, fileName, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    std::unique_ptr<char[]> path(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (path != nullptr && WideCharToMultiByte(CP_THREAD_ACP, 0, fileName, -1, path.get(), size, nullptr, nullptr) != size) {
        path.reset();
    }
    return path;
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
        case kOutputKind: return NextFreeChannelNumber(outputChannelNumber, registry);
        case kInputKind: return NextFreeChannelNumber(inputChannelNumber, registry);
        default: return NextFreeChannelNumber(otherChannelNumber, registry);
    }
}

int32_t NextChannelNumberForKind(const VariableHandle& handle, int32_t& inputChannelNumber,
                                 int32_t& outputChannelNumber, int32_t& otherChannelNumber) {
    return NextChannelNumberForKind(handle, inputChannelNumber, outputChannelNumber, otherChannelNumber,
                                    RegistryLookup::Linear());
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

enum class WriteOutcome { Written, NotOpened, Failed };

WriteOutcome WriteChannelTableTo(const char* path) {
    std::ofstream parameterFile(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!parameterFile.is_open()) return WriteOutcome::NotOpened;
    parameterFile.imbue(std::locale::classic());
    WriteParameterFileHeader(parameterFile);
    for (unsigned number = 0; number < kChannelCount; ++number) {
        const VariableHandle& entry = channelTable.entries[number];
        if (entry.name != nullptr) WriteChannelLine(parameterFile, entry, static_cast<int32_t>(number));
    }
    parameterFile.close();
    return parameterFile.fail() ? WriteOutcome::Failed : WriteOutcome::Written;
}

// The target's name with kNewFileSuffix appended: the new file is written
// there, beside the target, so that the rename stays within one folder.
constexpr wchar_t kNewFileSuffix[] = L".modelgate-new";

std::unique_ptr<wchar_t[]> NewFileName(const wchar_t* fileName) {
    const std::size_t length = std::wcslen(fileName);
    const std::size_t suffixLength = sizeof kNewFileSuffix / sizeof kNewFileSuffix[0];
    std::unique_ptr<wchar_t[]> name(new (std::nothrow) wchar_t[length + suffixLength]);
    if (name == nullptr) return nullptr;
    std::wmemcpy(name.get(), fileName, length);
    std::wmemcpy(name.get() + length, kNewFileSuffix, suffixLength);
    return name;
}

}  // namespace

void WriteParameterFile(const wchar_t* fileName) {
    if (fileName == nullptr) return;
    const std::unique_ptr<char[]> path = NarrowPath(fileName);
    if (path == nullptr) return;
    // Truncating the target and then writing would lose the file that was
    // there when a write fails (full disk, I/O error), so the new file is
    // written beside it and takes its place only when complete.
    const std::unique_ptr<wchar_t[]> newFileName = NewFileName(fileName);
    const std::unique_ptr<char[]> newPath = newFileName != nullptr ? NarrowPath(newFileName.get()) : nullptr;
    const WriteOutcome outcome = newPath != nullptr ? WriteChannelTableTo(newPath.get()) : WriteOutcome::NotOpened;
    if (outcome == WriteOutcome::Written &&
        MoveFileExW(newFileName.get(), fileName, MOVEFILE_REPLACE_EXISTING))
        return;
    if (outcome != WriteOutcome::NotOpened) DeleteFileW(newFileName.get());
    if (outcome == WriteOutcome::Failed) return;
    // No file can be made beside the target (a folder without write
    // permission), or the target can't be replaced (on Windows, a file held
    // open without delete sharing): write in place as before.
    WriteChannelTableTo(path.get());
}

}  // namespace modelgate

void CreateParameterFile(wchar_t* fileName) {
    modelgate::EnterModelVariables();
    modelgate::WriteParameterFile(fileName);
}
