/* Unpacking an FMU on libzip: every entry name is checked before anything is
 * written, then the entries are expanded one by one with the size limits
 * counted on the bytes that actually come out (the sizes an archive declares
 * are not trusted). The same name rules hold on every platform, so an FMU
 * that unpacks on Linux unpacks on Windows too. How folders and files are
 * made is files_<platform>.cpp's business. */
#include "fmu/archive.h"

#include "files.h"
#include "fmu/quote.h"

#include <zip.h>

#include <cctype>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fmu {
namespace {

// The kind of file in the Unix mode that zip tools keep in the upper half of
// an entry's external attributes (S_IFMT and friends; Windows has none).
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeFolder = 0040000;
constexpr uint32_t kModeLink = 0120000;
// MS-DOS attributes as Windows tools write them: the lower byte, plus the
// NTFS reparse point flag (a link or junction).
constexpr uint32_t kDosFolder = 0x10;
constexpr uint32_t kDosReparsePoint = 0x400;

constexpr std::size_t kChunkBytes = 64 * 1024;

struct Entry {
    zip_uint64_t index = 0;
    std::string name;  // without a trailing slash
    bool isFolder = false;
};

// Names Windows gives to devices, in any folder and with any extension.
bool IsDeviceName(std::string_view component) {
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Well-formed UTF-8 without overlong forms or surrogates: what the Windows
// side can turn into a file name, and so the rule on every platform.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Why an entry name is refused; empty when it is a plain relative name.
std::string NameProblem(std::string_view name) {
    if (name.empty()) return "has an empty name";
    if (!IsUtf8(name)) return "has a name that is not UTF-8";
    if (name.find('\\') != std::string_view::npos) return "contains a backslash (zip names use '/')";
    if (name.front() == '/') return "has an absolute name";
    if (name.find(':') != std::string_view::npos) return "contains ':' (a drive letter or a Windows stream)";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "contains a control character";
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return "contains a character Windows does not allow in file names";
    }
    std::string_view rest = name;
    if (rest.back() == '/') rest.remove_suffix(1);
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component == "..") return "climbs out of the extraction folder";
        if (component.empty() || component == ".") return "has an empty or '.' component";
        if (component.back() == '.' || component.back() == ' ')
            return "has a component ending in '.' or ' ' (Windows drops them)";
        if (IsDeviceName(component)) return "names a Windows device";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

std::string FoldedCase(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

std::string JoinBelow(const std::string& folder, std::string_view name) {
    std::string path = folder;
    path += files::kSeparator;
    for (char c : name) path += c == '/' ? files::kSeparator : c;
    return path;
}

class Extraction {
public:
    Extraction(const std::string& fmuPath, const ExtractionLimits& limits) : fmuPath_(fmuPath), limits_(limits) {}
    ~Extraction() {
        if (archive_) zip_discard(archive_);
    }

    bool Run(std::string* folder, std::string* error) {
        bool ok = Open() && CheckEntries() && MakePrivateFolder(&folder_, &error_) && WriteEntries();
        if (!ok) {
            if (!folder_.empty()) RemoveFolder(folder_);
            *error = fmuPath_ + ": " + error_;
            return false;
        }
        *folder = folder_;
        return true;
    }

private:
    bool Fail(const std::string& message) {
        error_ = message;
        return false;
    }
    bool FailEntry(const std::string& name, const std::string& message) {
        return Fail("entry " + Quoted(name) + " " + message);
    }

    bool Open() {
        int code = 0;
        archive_ = zip_open(fmuPath_.c_str(), ZIP_RDONLY, &code);
        if (archive_) return true;
        zip_error_t detail;
        zip_error_init_with_code(&detail, code);
        std::string text = zip_error_strerror(&detail);
        zip_error_fini(&detail);
        if (code == ZIP_ER_NOZIP) return Fail("not a zip archive, or a truncated one (" + text + ")");
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT) return Fail("cannot be read: " + text);
        return Fail("damaged zip archive: " + text);
    }

    bool CheckEntries() {
        zip_int64_t count = zip_get_num_entries(archive_, 0);
        if (count < 0) return Fail("damaged zip archive: no entry count");
        if (static_cast<zip_uint64_t>(count) > limits_.maxEntries)
            return Fail(std::to_string(count) + " entries; expected at most " + std::to_string(limits_.maxEntries));
        std::unordered_map<std::string, std::string> seen;  // folded name -> name as written
        uint64_t declaredTotal = 0;
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive_, i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
                return Fail("damaged zip archive: entry " + std::to_string(i) + " has no name");
            const std::string written = stat.name;
            std::string problem = NameProblem(written);
            if (!problem.empty()) return FailEntry(written, problem);
            Entry entry;
            entry.index = i;
            entry.isFolder = written.back() == '/';
            entry.name = entry.isFolder ? written.substr(0, written.size() - 1) : written;

            zip_uint8_t system = 0;
            zip_uint32_t attributes = 0;
            if (zip_file_get_external_attributes(archive_, i, 0, &system, &attributes) != 0)
                return FailEntry(written, "has unreadable attributes");
            if (system == ZIP_OPSYS_UNIX) {
                uint32_t type = (attributes >> 16) & kModeTypeMask;
                if (type == kModeLink) return FailEntry(written, "is a symbolic link; expected files and folders");
                if (type == kModeFolder) entry.isFolder = true;
                if (type != 0 && type != kModeRegular && type != kModeFolder)
                    return FailEntry(written, "is a special file; expected files and folders");
            } else if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS) {
                if (attributes & kDosReparsePoint) return FailEntry(written, "is a link; expected files and folders");
                if (attributes & kDosFolder) entry.isFolder = true;
            }
            if (entry.isFolder && (stat.valid & ZIP_STAT_SIZE) && stat.size != 0)
                return FailEntry(written, "is a folder with contents");

            // Names that differ only in case are one file on Windows.
            auto inserted = seen.emplace(FoldedCase(entry.name), written);
            if (!inserted.second) {
                return FailEntry(written, inserted.first->second == written
                                              ? "appears twice"
                                              : "has the name of entry " + Quoted(inserted.first->second) +
                                                    " but for case (one file on Windows)");
            }
            if (!entry.isFolder && (stat.valid & ZIP_STAT_SIZE)) {
                // Declared sizes refuse early; the expansion itself is counted too.
                if (stat.size > limits_.maxEntryBytes) return FailEntry(written, EntryLimitText());
                declaredTotal += stat.size;
                if (declaredTotal > limits_.maxTotalBytes) return Fail(TotalLimitText());
            }
            entries_.push_back(std::move(entry));
        }
        // A file named like a folder of another entry ("a" and "a/b") fails
        // when it is made; that message names the entry too.
        return true;
    }

    std::string EntryLimitText() const {
        return "expands beyond the limit of " + std::to_string(limits_.maxEntryBytes) + " bytes per entry";
    }
    std::string TotalLimitText() const {
        return "the entries expand beyond the limit of " + std::to_string(limits_.maxTotalBytes) + " bytes in all";
    }

    bool MakeParents(const std::string& name) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string error;
            if (!files::MakeFolder(JoinBelow(folder_, name.substr(0, slash)), &error))
                return FailEntry(name, "cannot be unpacked: " + error);
        }
        return true;
    }

    bool WriteEntries() {
        std::vector<char> buffer(kChunkBytes);
        uint64_t total = 0;
        for (const Entry& entry : entries_) {
            if (!MakeParents(entry.name)) return false;
            std::string error;
            if (entry.isFolder) {
                if (!files::MakeFolder(JoinBelow(folder_, entry.name), &error))
                    return FailEntry(entry.name, "cannot be unpacked: " + error);
                continue;
            }
            zip_file_t* source = zip_fopen_index(archive_, entry.index, 0);
            if (!source) return FailEntry(entry.name, "cannot be read: " + std::string(zip_strerror(archive_)));
            files::NewFile target;
            bool ok = files::OpenNewFile(JoinBelow(folder_, entry.name), &target, &error);
            if (!ok) FailEntry(entry.name, "cannot be unpacked: " + error);
            uint64_t expanded = 0;
            while (ok) {
                zip_int64_t got = zip_fread(source, buffer.data(), buffer.size());
                if (got < 0) {
                    ok = FailEntry(entry.name, "cannot be read: " + std::string(zip_file_strerror(source)));
                    break;
                }
                if (got == 0) break;
                expanded += static_cast<uint64_t>(got);
                total += static_cast<uint64_t>(got);
                if (expanded > limits_.maxEntryBytes) {
                    ok = FailEntry(entry.name, EntryLimitText());
                } else if (total > limits_.maxTotalBytes) {
                    ok = Fail(TotalLimitText());
                } else if (!files::WriteAll(&target, buffer.data(), static_cast<std::size_t>(got), &error)) {
                    ok = FailEntry(entry.name, "cannot be unpacked: " + error);
                }
            }
            if (!files::CloseFile(&target, &error) && ok) ok = FailEntry(entry.name, "cannot be unpacked: " + error);
            // Closing reports what reading to the end missed (a wrong checksum).
            int closed = zip_fclose(source);
            if (ok && closed != 0) {
                zip_error_t detail;
                zip_error_init_with_code(&detail, closed);
                ok = FailEntry(entry.name, "is damaged: " + std::string(zip_error_strerror(&detail)));
                zip_error_fini(&detail);
            }
            if (!ok) return false;
        }
        return true;
    }

    const std::string& fmuPath_;
    const ExtractionLimits& limits_;
    zip_t* archive_ = nullptr;
    std::vector<Entry> entries_;
    std::string folder_;
    std::string error_;
};

}  // namespace

bool ExtractArchive(const std::string& fmuPath, const ExtractionLimits& limits, std::string* folder,
                    std::string* error) {
    Extraction extraction(fmuPath, limits);
    return extraction.Run(folder, error);
}

}  // namespace fmu
