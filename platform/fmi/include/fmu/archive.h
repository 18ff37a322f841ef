/* Unpacking an FMU (a zip archive) into a private temporary folder.
 *
 * The archive is untrusted: entries with absolute names, drive letters,
 * `..` components or backslashes that would climb out, links and other
 * special files, duplicate names, names nested or long beyond what an FMU
 * needs, and archives that would expand beyond the limits below are refused
 * with a message naming the entry, before anything is written. Nothing is
 * written outside the folder this creates; on any refusal the folder is
 * removed again. Paths are UTF-8, on Windows too (converted for the wide
 * calls); the folders made here use the platform's separator ('\\' on
 * Windows, where '/' works as well). */
#ifndef FMU_ARCHIVE_H
#define FMU_ARCHIVE_H

#include <cstdint>
#include <string>

namespace fmu {

struct ExtractionLimits {
    uint64_t maxTotalBytes = 1ull << 30;  // all entries together, as expanded
    uint64_t maxEntryBytes = 512ull << 20;
    uint32_t maxEntries = 10000;
    // Levels of one entry's name, its folders and itself ("resources/a.txt"
    // is 2): FMUs nest a handful deep; the bound keeps checking and unpacking
    // linear in the archive.
    uint32_t maxDepth = 32;
    // One entry name's length in UTF-16 units (a character beyond U+FFFF
    // counts twice), so that the unpacked path fits Windows' 260-character
    // MAX_PATH (248 for a folder) below a temporary folder of up to 66
    // characters (C:\Users\<name>\AppData\Local\Temp for a name of up to 35).
    uint32_t maxNameLength = 160;
};

/* A folder that only this process's user can enter, made under the
 * system's temporary folder (TMPDIR on POSIX, GetTempPathW on Windows) and
 * named mg-fmu-...; it holds the owner marker (kOwnerMarkerName) with this
 * process's id and start time, by which RemoveStaleFolders tells a folder
 * whose process is gone. */
bool MakePrivateFolder(std::string* folder, std::string* error);

/* The owner marker's file name in every private folder; an archive entry of
 * that name (in any case) is refused. */
extern const char kOwnerMarkerName[];

/* Removes the folder and everything below it, the owner marker last, so a
 * removal cut short leaves a folder that RemoveStaleFolders still knows;
 * links are removed, never followed. Safe on a folder that is already gone. */
void RemoveFolder(const std::string& folder);

/* Removes the private folders under the temporary folder that processes
 * which are gone left behind (a crash, a kill): only folders named mg-fmu-...
 * that are folders (not links), owned by this user, with an owner marker
 * (a plain file of this user) that names a process which no longer runs, or
 * whose id another process has taken since (its start time differs). Anything
 * else is left alone, a folder that cannot be judged too. Returns how many
 * were removed. */
int RemoveStaleFolders();

/* Unpacks the archive at fmuPath into a new private folder; *folder is its
 * path (no trailing separator). False: *error says why ("BouncingBall.fmu:
 * entry '../x' climbs out of the extraction folder"), nothing is left. */
bool ExtractArchive(const std::string& fmuPath, const ExtractionLimits& limits, std::string* folder,
                    std::string* error);

/* Reads one file of the unpacked folder whole (modelDescription.xml), at most
 * maxBytes; false with *error otherwise. */
bool ReadFileWhole(const std::string& path, std::size_t maxBytes, std::string* text, std::string* error);

}  // namespace fmu

#endif
