/* Unpacking hostile and broken archives, built by the test with libzip: each
 * refusal names the archive and the entry, and nothing is left anywhere,
 * neither outside the private folder nor the folder itself. */
#include "fmi_test_support.h"
#include "fmu_files.h"

#include "fmu/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using fmitest::ListTree;
using fmitest::ZipEntry;
using Strings = std::vector<std::string>;

class Archive : public fmitest::FolderTest {
protected:
    std::string Zip(const std::vector<ZipEntry>& entries) {
        const std::string path = root_ + "/test.fmu";
        fmitest::WriteZip(path, entries);
        return path;
    }

    // Expects a refusal that names the archive and says `expected`, with
    // TMPDIR and the sentinel folder as empty as before.
    void ExpectRefused(const std::string& path, const fmu::ExtractionLimits& limits, const std::string& expected) {
        std::string folder = "unchanged", error;
        EXPECT_FALSE(fmu::ExtractArchive(path, limits, &folder, &error)) << "expected a refusal: " << expected;
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << "expected the archive's name first, got: " << error;
        EXPECT_NE(error.find(expected), std::string::npos) << "expected '" << expected << "', got: " << error;
        EXPECT_EQ(folder, "unchanged");
        EXPECT_EQ(ListTree(tmp_), Strings()) << "left behind in TMPDIR";
        EXPECT_EQ(ListTree(sentinel_), Strings()) << "written outside the private folder";
    }
};

struct HostileCase {
    const char* label;
    // Entries from the sentinel folder's path (absolute names, link targets).
    std::function<std::vector<ZipEntry>(const std::string& sentinel)> entries;
    std::function<std::string(const std::string& sentinel)> expected;
};

std::string Text(const char* text) { return text; }

std::string Repeated(const std::string& part, int times) {
    std::string whole;
    for (int i = 0; i < times; ++i) whole += part;
    return whole;
}

const HostileCase kHostile[] = {
    {"ParentFolder", [](const std::string&) { return std::vector<ZipEntry>{{"ok.txt", "a"}, {"../x", "b"}}; },
     [](const std::string&) { return Text("entry '../x' climbs out of the extraction folder"); }},
    {"ParentInside", [](const std::string&) { return std::vector<ZipEntry>{{"a/../../x", "b"}}; },
     [](const std::string&) { return Text("entry 'a/../../x' climbs out of the extraction folder"); }},
    {"Absolute",
     [](const std::string& sentinel) { return std::vector<ZipEntry>{{sentinel + "/x", "b"}}; },
     // A long checkout's path is shortened in the message, so only the reason is certain.
     [](const std::string&) { return Text("' has an absolute name"); }},
    {"DriveLetter", [](const std::string&) { return std::vector<ZipEntry>{{"C:x", "b"}}; },
     [](const std::string&) { return Text("entry 'C:x' contains ':'"); }},
    {"Backslashes", [](const std::string&) { return std::vector<ZipEntry>{{"a\\..\\..\\x", "b"}}; },
     [](const std::string&) { return Text("entry 'a\\..\\..\\x' contains a backslash"); }},
    {"WindowsDevice", [](const std::string&) { return std::vector<ZipEntry>{{"resources/con.txt", "b"}}; },
     [](const std::string&) { return Text("entry 'resources/con.txt' names a Windows device"); }},
    {"ControlCharacter", [](const std::string&) { return std::vector<ZipEntry>{{"a\nb", "b"}}; },
     [](const std::string&) { return Text("entry 'a\\x0ab' contains a control character"); }},
    {"NotUtf8", [](const std::string&) { return std::vector<ZipEntry>{{"a\xc0\xaf", "b"}}; },
     [](const std::string&) { return Text("entry 'a\xc0\xaf' has a name that is not UTF-8"); }},
    {"DotComponent", [](const std::string&) { return std::vector<ZipEntry>{{"./a", "b"}}; },
     [](const std::string&) { return Text("entry './a' has an empty or '.' component"); }},
    // The link would lead the second entry into the sentinel folder.
    {"SymbolicLink",
     [](const std::string& sentinel) {
         return std::vector<ZipEntry>{{"link", sentinel, 0120777}, {"link/x", "b"}};
     },
     [](const std::string&) { return Text("entry 'link' is a symbolic link"); }},
    {"Fifo", [](const std::string&) { return std::vector<ZipEntry>{{"pipe", "", 0010644}}; },
     [](const std::string&) { return Text("entry 'pipe' is a special file"); }},
    {"NamesDifferingInCase",
     [](const std::string&) { return std::vector<ZipEntry>{{"resources/Data.txt", "a"}, {"resources/data.txt", "b"}}; },
     [](const std::string&) {
         return Text("entry 'resources/data.txt' has the name of entry 'resources/Data.txt' but for case");
     }},
    // Case as Windows compares it, beyond ASCII: Unicode's simple uppercase.
    {"UmlautsDifferingInCase",
     [](const std::string&) { return std::vector<ZipEntry>{{"resources/\u00c4.txt", "a"}, {"resources/\u00e4.txt", "b"}}; },
     [](const std::string&) {
         return Text("entry 'resources/\u00e4.txt' has the name of entry 'resources/\u00c4.txt' but for case (one file "
                     "on Windows)");
     }},
    {"FinalSigma", [](const std::string&) { return std::vector<ZipEntry>{{"\u03c3", "a"}, {"\u03c2", "b"}}; },
     [](const std::string&) { return Text("entry '\u03c2' has the name of entry '\u03c3' but for case"); }},
    {"TitlecaseDigraph", [](const std::string&) { return std::vector<ZipEntry>{{"\u01c5", "a"}, {"\u01c6", "b"}}; },
     [](const std::string&) { return Text("entry '\u01c6' has the name of entry '\u01c5' but for case"); }},
    {"CyrillicFolders",
     [](const std::string&) { return std::vector<ZipEntry>{{"\u042f/", ""}, {"\u044f/x", "b"}}; },
     [](const std::string&) { return Text("entry '\u044f/x' lies in the folder '\u044f', which another entry names '\u042f'"); }},
    {"BeyondTheBasicPlane",
     [](const std::string&) { return std::vector<ZipEntry>{{"\U00010400", "a"}, {"\U00010428", "b"}}; },
     [](const std::string&) { return Text("entry '\U00010428' has the name of entry '\U00010400' but for case"); }},
    {"OwnerMarker", [](const std::string&) { return std::vector<ZipEntry>{{".Modelgate-Owner/x", "b"}}; },
     [](const std::string&) { return Text("entry '.Modelgate-Owner/x' takes the name of the unpacked folder's owner marker"); }},
    {"FileOverFolder", [](const std::string&) { return std::vector<ZipEntry>{{"a", "file"}, {"a/b", "b"}}; },
     [](const std::string&) { return Text("entry 'a/b' cannot be unpacked"); }},
    {"FolderUnderFile", [](const std::string&) { return std::vector<ZipEntry>{{"a/b", "b"}, {"a", "file"}}; },
     [](const std::string&) { return Text("entry 'a' cannot be unpacked: 'a' is a folder"); }},
    // One folder on Windows, two on Linux: refused on both.
    {"FoldersDifferingInCase",
     [](const std::string&) { return std::vector<ZipEntry>{{"resources/Data/a.txt", "a"}, {"resources/data/b.txt", "b"}}; },
     [](const std::string&) {
         return Text("entry 'resources/data/b.txt' lies in the folder 'resources/data', which another entry names "
                     "'resources/Data' (one folder on Windows)");
     }},
    {"FileNamedAsAFolderButForCase",
     [](const std::string&) { return std::vector<ZipEntry>{{"docs/x", "a"}, {"Docs", "b"}}; },
     [](const std::string&) { return Text("entry 'Docs' has the name of the folder 'docs' but for case (one file"); }},
    {"TooDeep", [](const std::string&) { return std::vector<ZipEntry>{{Repeated("d/", 32) + "f", "b"}}; },
     [](const std::string&) {
         return Text("/d/f' is 33 levels deep (its folders and itself); expected at most 32");
     }},
    {"TooDeepFolder", [](const std::string&) { return std::vector<ZipEntry>{{Repeated("d/", 33), ""}}; },
     [](const std::string&) { return Text("is 33 levels deep"); }},
    {"TooLong", [](const std::string&) { return std::vector<ZipEntry>{{"resources/" + std::string(151, 'n'), "b"}}; },
     [](const std::string&) {
         return Text("has a name of 161 characters; expected at most 160 (the unpacked path must fit Windows' 260)");
     }},
    // Beyond U+FFFF a character is two UTF-16 units, as Windows counts.
    {"TooLongInUtf16Units",
     [](const std::string&) { return std::vector<ZipEntry>{{std::string(159, 'n') + "\xf0\x9f\x98\x80", "b"}}; },
     [](const std::string&) { return Text("has a name of 161 characters"); }},
};

TEST_F(Archive, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
    for (const HostileCase& hostile : kHostile) {
        SCOPED_TRACE(hostile.label);
        ExpectRefused(Zip(hostile.entries(sentinel_)), fmu::ExtractionLimits(), hostile.expected(sentinel_));
    }
}

// Characters without a simple uppercase mapping to each other stay apart,
// as on Windows: sharp s and its capital, the Kelvin sign and k.
TEST_F(Archive, NamesThatWindowsKeepsApartUnpack) {
    const Strings names = {"\u00df", "\u1e9e", "ss", "\u212a", "k"};
    std::vector<ZipEntry> entries;
    for (const std::string& name : names) entries.push_back({"resources/" + name, name});
    std::string folder, error;
    ASSERT_TRUE(fmu::ExtractArchive(Zip(entries), fmu::ExtractionLimits(), &folder, &error)) << error;
    for (const std::string& name : names) EXPECT_EQ(fmitest::ReadBytes(folder + "/resources/" + name), name);
    fmu::RemoveFolder(folder);
}

// The deep archive that took minutes: refused before anything is written,
// the message showing the name's start only.
TEST_F(Archive, ThousandsOfDeepEntriesAreRefusedUpFront) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 2000; ++i) entries.push_back({Repeated("d/", 1000) + "f" + std::to_string(i), "x"});
    ExpectRefused(Zip(entries), fmu::ExtractionLimits(),
                  "entry '" + Repeated("d/", 30) + "... (2002 bytes)' is 1001 levels deep (its folders and itself); "
                  "expected at most 32");
}

// At the limits: 32 levels, 160 UTF-16 units, and many entries sharing deep
// folders (each folder made once) all unpack.
TEST_F(Archive, NamesAtTheLimitsUnpack) {
    const std::string deep = Repeated("d/", 31);
    const std::string longName = std::string(158, 'n') + "\xf0\x9f\x98\x80";
    std::vector<ZipEntry> entries = {{deep + "f", "deepest"}, {longName, "longest"}, {deep, ""}};
    for (int i = 0; i < 500; ++i) entries.push_back({deep + std::to_string(i), std::to_string(i)});
    std::string folder, error;
    ASSERT_TRUE(fmu::ExtractArchive(Zip(entries), fmu::ExtractionLimits(), &folder, &error)) << error;
    EXPECT_EQ(fmitest::ReadBytes(folder + "/" + deep + "f"), "deepest");
    EXPECT_EQ(fmitest::ReadBytes(folder + "/" + longName), "longest");
    EXPECT_EQ(fmitest::ReadBytes(folder + "/" + deep + "499"), "499");
    EXPECT_EQ(ListTree(folder).size(), 31u + 2 + 500 + 1);  // and the owner marker
    fmu::RemoveFolder(folder);
    EXPECT_EQ(ListTree(tmp_), Strings());
}

// libzip writes no archive with two entries of one name: the second name is
// patched over in the finished file (local and central headers alike).
TEST_F(Archive, DuplicateNamesAreRefused) {
    std::string path = Zip({{"dup/one", "first"}, {"dup/two", "second"}});
    std::string bytes = fmitest::ReadBytes(path);
    for (std::size_t at = bytes.find("dup/two"); at != std::string::npos; at = bytes.find("dup/two"))
        bytes.replace(at, 7, "dup/one");
    fmitest::WriteBytes(path, bytes);
    ExpectRefused(path, fmu::ExtractionLimits(), "entry 'dup/one' appears twice");
}

TEST_F(Archive, LimitsAreRefused) {
    const std::string big(100000, 'z');
    fmu::ExtractionLimits perEntry;
    perEntry.maxEntryBytes = 1000;
    ExpectRefused(Zip({{"small", "s"}, {"big", big}}), perEntry,
                  "entry 'big' expands beyond the limit of 1000 bytes per entry");

    fmu::ExtractionLimits total;
    total.maxTotalBytes = 1000;
    ExpectRefused(Zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), total,
                  "the entries expand beyond the limit of 1000 bytes in all");

    fmu::ExtractionLimits entries;
    entries.maxEntries = 2;
    ExpectRefused(Zip({{"a", "a"}, {"b", "b"}, {"c", "c"}}), entries, "3 entries; expected at most 2");
}

// An archive that declares a small size but expands to much more: the
// limit holds on what comes out of the decompressor.
TEST_F(Archive, ExpansionIsCountedNotTakenFromTheDeclaredSize) {
    std::string path = Zip({{"bomb", std::string(1 << 20, '\0')}});
    std::string bytes = fmitest::ReadBytes(path);
    auto patchSize = [&](const char* signature, std::size_t offset) {
        std::size_t header = bytes.find(signature, 0, 4);
        ASSERT_NE(header, std::string::npos);
        const char declared[4] = {10, 0, 0, 0};
        bytes.replace(header + offset, 4, declared, 4);
    };
    patchSize("PK\x03\x04", 22);  // the local header's uncompressed size
    patchSize("PK\x01\x02", 24);  // the central directory's
    fmitest::WriteBytes(path, bytes);
    fmu::ExtractionLimits limits;
    limits.maxEntryBytes = 4096;
    std::string folder, error;
    EXPECT_FALSE(fmu::ExtractArchive(path, limits, &folder, &error));
    EXPECT_NE(error.find("entry 'bomb' expands beyond the limit of 4096 bytes per entry"), std::string::npos) << error;
    EXPECT_EQ(ListTree(tmp_), Strings());
}

TEST_F(Archive, BrokenArchivesAreRefused) {
    const std::string fmu = fmufiles::ExampleFmu("BouncingBall");
    const std::string bytes = fmitest::ReadBytes(fmu);
    ASSERT_GT(bytes.size(), 1000u);
    const std::string path = root_ + "/broken.fmu";

    fmitest::WriteBytes(path, bytes.substr(0, bytes.size() - 100));
    ExpectRefused(path, fmu::ExtractionLimits(), "not a zip archive, or a truncated one");

    fmitest::WriteBytes(path, "<fmiModelDescription/> is no archive\n");
    ExpectRefused(path, fmu::ExtractionLimits(), "not a zip archive");

    fmitest::WriteBytes(path, "");
    ExpectRefused(path, fmu::ExtractionLimits(), "not a zip archive");

    // Compressed data damaged behind an intact directory: a bad checksum.
    std::string damaged = Zip({{"data.txt", std::string(20000, 'x') + "tail"}});
    std::string zipped = fmitest::ReadBytes(damaged);
    const std::size_t data = 30 + static_cast<unsigned char>(zipped[26]) + static_cast<unsigned char>(zipped[28]);
    zipped[data + 4] = static_cast<char>(zipped[data + 4] ^ 0x55);
    fmitest::WriteBytes(damaged, zipped);
    ExpectRefused(damaged, fmu::ExtractionLimits(), "entry 'data.txt'");

    ExpectRefused(root_ + "/missing.fmu", fmu::ExtractionLimits(), "cannot be read");
}

TEST_F(Archive, GoodArchiveUnpacksPrivatelyAndIsRemovedWhole) {
    const std::string path = Zip({{"modelDescription.xml", "<x/>"},
                                  {"resources/", ""},
                                  {"resources/deep/er/data file.txt", "payload"},
                                  {"binaries/linux64/m.so", std::string(3000, 'b')},
                                  {"empty", ""}});
    std::string folder, error;
    ASSERT_TRUE(fmu::ExtractArchive(path, fmu::ExtractionLimits(), &folder, &error)) << error;
    EXPECT_EQ(folder.rfind(tmp_ + "/mg-fmu-", 0), 0u) << folder;
    EXPECT_EQ(ListTree(folder), (Strings{".modelgate-owner", "binaries", "binaries/linux64", "binaries/linux64/m.so", "empty",
                                         "modelDescription.xml", "resources", "resources/deep", "resources/deep/er",
                                         "resources/deep/er/data file.txt"}));
    EXPECT_EQ(fmitest::ReadBytes(folder + "/resources/deep/er/data file.txt"), "payload");
    EXPECT_EQ(fmitest::ReadBytes(folder + "/binaries/linux64/m.so"), std::string(3000, 'b'));
    struct stat info;
    ASSERT_EQ(stat((folder + "/modelDescription.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((folder + "/.modelgate-owner").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(fmitest::ReadBytes(folder + "/.modelgate-owner").rfind("modelgate unpacked FMU\npid " +
                                                                     std::to_string(getpid()) + "\nstarted ", 0),
              0u);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fmu::RemoveFolder(folder);
    EXPECT_EQ(ListTree(tmp_), Strings());
    fmu::RemoveFolder(folder);  // already gone: nothing happens
}

// An empty archive (only the end record) is a valid zip: what it lacks is
// the model library's business.
TEST_F(Archive, EmptyArchiveUnpacksToAnEmptyFolder) {
    const std::string path = root_ + "/empty.fmu";
    fmitest::WriteBytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    std::string folder, error;
    ASSERT_TRUE(fmu::ExtractArchive(path, fmu::ExtractionLimits(), &folder, &error)) << error;
    EXPECT_EQ(ListTree(folder), Strings{fmu::kOwnerMarkerName});
    fmu::RemoveFolder(folder);
    EXPECT_EQ(ListTree(tmp_), Strings());
}

TEST_F(Archive, RemoveFolderRemovesLinksWithoutFollowingThem) {
    std::string folder, error;
    ASSERT_TRUE(fmu::MakePrivateFolder(&folder, &error)) << error;
    fmitest::WriteBytes(sentinel_ + "/keep", "kept");
    ASSERT_EQ(symlink(sentinel_.c_str(), (folder + "/to-sentinel").c_str()), 0);
    ASSERT_EQ(symlink((sentinel_ + "/keep").c_str(), (folder + "/to-file").c_str()), 0);
    fmu::RemoveFolder(folder);
    EXPECT_FALSE(fmitest::Exists(folder));
    EXPECT_EQ(ListTree(sentinel_), Strings{"keep"});
    EXPECT_EQ(fmitest::ReadBytes(sentinel_ + "/keep"), "kept");
}

TEST_F(Archive, ReadFileWholeRefusesWhatItShouldNotRead) {
    const std::string file = root_ + "/description.xml";
    fmitest::WriteBytes(file, std::string(100, 'd'));
    std::string text, error;
    EXPECT_TRUE(fmu::ReadFileWhole(file, 100, &text, &error)) << error;
    EXPECT_EQ(text, std::string(100, 'd'));
    EXPECT_FALSE(fmu::ReadFileWhole(file, 99, &text, &error));
    EXPECT_NE(error.find("larger than 99 bytes"), std::string::npos) << error;
    ASSERT_EQ(symlink(file.c_str(), (root_ + "/link.xml").c_str()), 0);
    EXPECT_FALSE(fmu::ReadFileWhole(root_ + "/link.xml", 100, &text, &error));
    EXPECT_FALSE(fmu::ReadFileWhole(root_ + "/none.xml", 100, &text, &error));
    EXPECT_NE(error.find(root_ + "/none.xml"), std::string::npos) << error;
    EXPECT_FALSE(fmu::ReadFileWhole(root_, 100, &text, &error));
}

TEST_F(Archive, PrivateFolderHonoursTmpdir) {
    std::string folder, error;
    ASSERT_TRUE(fmu::MakePrivateFolder(&folder, &error)) << error;
    EXPECT_EQ(folder.rfind(tmp_ + "/mg-fmu-", 0), 0u) << folder;
    fmu::RemoveFolder(folder);
    setenv("TMPDIR", (root_ + "/no such folder").c_str(), 1);
    EXPECT_FALSE(fmu::MakePrivateFolder(&folder, &error));
    EXPECT_NE(error.find("no such folder"), std::string::npos) << error;
}

}  // namespace
