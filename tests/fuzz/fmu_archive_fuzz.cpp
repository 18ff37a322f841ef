// Fuzz target: unpacking an FMU, the input being the bytes of the zip file.
//
// TMPDIR points at a folder of the target's own, beside a sentinel folder and
// the input file. After every input: nothing new beside them (a name that
// climbed out of the private folder would land there), the sentinel is
// empty, and a refusal leaves TMPDIR empty and says which archive. An
// accepted archive unpacks into one folder under TMPDIR holding only plain
// files and folders (no link, nothing special), within the limits (depth
// included: the seeds deep_at_limits.zip and too_deep.zip lead the fuzzer
// there); removing it leaves TMPDIR empty again.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fmu/archive.h"
#include "fuzz_support.h"

namespace {

// Small limits, so that an input expands quickly or is refused.
fmu::ExtractionLimits Limits() {
    fmu::ExtractionLimits limits;
    limits.maxTotalBytes = 1 << 20;
    limits.maxEntryBytes = 256 << 10;
    limits.maxEntries = 64;
    return limits;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// Walks the unpacked tree without following anything; counts what it finds.
void CheckTree(const std::string& folder, uint32_t level, uint64_t* bytes, uint32_t* files) {
    for (const std::string& name : Names(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info;
        FUZZ_CHECK(lstat(path.c_str(), &info) == 0, "unpacked entry", "lstat to succeed", path);
        FUZZ_CHECK(level <= Limits().maxDepth, "unpacked entry", "at most the depth limit", path);
        if (level == 1 && name == fmu::kOwnerMarkerName) continue;  // the unpacker's own
        if (S_ISDIR(info.st_mode)) {
            CheckTree(path, level + 1, bytes, files);
            continue;
        }
        FUZZ_CHECK(S_ISREG(info.st_mode), "unpacked entry", "a plain file or folder", path);
        FUZZ_CHECK(static_cast<uint64_t>(info.st_size) <= Limits().maxEntryBytes, "entry size",
                   "at most the entry limit", path + ": " + std::to_string(info.st_size));
        *bytes += static_cast<uint64_t>(info.st_size);
        ++*files;
    }
}

struct Folders {
    std::string scratch, tmp, sentinel;
};

const Folders& Prepared() {
    static const Folders folders = [] {
        Folders made;
        made.scratch = fuzzsupport::ScratchFolder();
        made.tmp = made.scratch + "/tmp";
        made.sentinel = made.scratch + "/sentinel";
        mkdir(made.tmp.c_str(), 0700);
        mkdir(made.sentinel.c_str(), 0700);
        setenv("TMPDIR", made.tmp.c_str(), 1);
        return made;
    }();
    return folders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folders& folders = Prepared();
    const std::string path = fuzzsupport::WriteScratchFile("input.fmu", data, size);
    std::string folder, error;
    const bool accepted = fmu::ExtractArchive(path, Limits(), &folder, &error);
    if (accepted) {
        FUZZ_CHECK(folder.rfind(folders.tmp + "/mg-fmu-", 0) == 0 && folder.find('/', folders.tmp.size() + 1) ==
                                                                        std::string::npos,
                   "unpacked folder", "a folder directly under TMPDIR", folder);
        FUZZ_CHECK(Names(folders.tmp).size() == 1, "TMPDIR", "the one unpacked folder", Joined(Names(folders.tmp)));
        uint64_t bytes = 0;
        uint32_t files = 0;
        CheckTree(folder, 1, &bytes, &files);
        FUZZ_CHECK(bytes <= Limits().maxTotalBytes && files <= Limits().maxEntries, "unpacked size",
                   "within the limits", std::to_string(files) + " files, " + std::to_string(bytes) + " bytes");
        fmu::RemoveFolder(folder);
    } else {
        FUZZ_CHECK(error.rfind(path + ": ", 0) == 0, "refusal message", path + ": ...", error);
    }
    FUZZ_CHECK(Names(folders.tmp).empty(), "TMPDIR after the folder is gone", "empty", Joined(Names(folders.tmp)));
    FUZZ_CHECK(Names(folders.sentinel).empty(), "sentinel folder", "empty", Joined(Names(folders.sentinel)));
    std::vector<std::string> beside = Names(folders.scratch);
    FUZZ_CHECK(beside.size() == 3, "scratch folder", "input.fmu, sentinel, tmp", Joined(beside));
    return 0;
}
