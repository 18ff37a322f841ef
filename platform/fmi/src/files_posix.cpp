/* The file system calls of the import library on POSIX: private temporary
 * folders (mkdtemp, mode 0700), files created with O_EXCL | O_NOFOLLOW, and
 * removal that never follows a link. */
#include "files.h"

#include "fmu/archive.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fmu {
namespace files {

// Wraps the POSIX calls that make folders, write new files, read a file back and delete a tree,
// and turns a failure into a false return with a text that names its cause. A file being written
// goes through OpenNewFile, WriteAll and CloseFile in that order; NewFile::handle carries the
// descriptor between them and is -1 once closed. MakePrivateFolder hands out a folder that
// RemoveFolder can later delete with its contents. ReadFileWhole stands apart and opens and closes
// a descriptor of its own.
const char kSeparator = '/';

namespace {

std::string Failure(const std::string& path, int code) { return path + ": " + std::strerror(code); }

// Returning 0 keeps nftw walking, so an entry that can't be removed does not stop the removal of
// the others.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    // Depth first and physical: a link is an entry like any other.
    ::remove(path);
    return 0;
}

}  // namespace

bool MakeFolder(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Saved before lstat, which can overwrite errno, so that the message reports why mkdir failed.
    int code = errno;
    struct stat info;
    // An existing folder counts as success, so the same path may be asked for twice; lstat makes a
    // link to a folder fail instead.
    if (code == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    *error = Failure(path, code);
    return false;
}

bool OpenNewFile(const std::string& path, NewFile* file, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Failure(path, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

bool WriteAll(NewFile* file, const char* bytes, std::size_t count, std::string* error) {
    while (count > 0) {
        ssize_t written = ::write(static_cast<int>(file->handle), bytes, count);
        if (written < 0 && errno == EINTR) continue;
        // A zero return sets no errno; it is reported as EIO, since retrying it could loop
        // forever.
        if (written <= 0) {
            *error = std::string("write: ") + std::strerror(written < 0 ? errno : EIO);
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool CloseFile(NewFile* file, std::string* error) {
    if (file->handle < 0) return true;
    int result = ::close(static_cast<int>(file->handle));
    // Cleared before the result is looked at: a descriptor is closed once even if close reports an
    // error, and a second call returns true.
    file->handle = -1;
    if (result != 0) {
        *error = std::string("close: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace files

bool MakePrivateFolder(std::string* folder, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/mg-fmu-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {  // mode 0700
        *error = "cannot make a temporary folder in " + base + ": " + std::strerror(errno);
        return false;
    }
    *folder = name.data();
    return true;
}

void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    // Enough open folders for any depth an archive can reach cheaply.
    constexpr int kOpenFolders = 32;
    ::nftw(folder.c_str(), files::RemoveEntry, kOpenFolders, FTW_DEPTH | FTW_PHYS);
}

bool ReadFileWhole(const std::string& path, std::size_t maxBytes, std::string* text, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = files::Failure(path, errno);
        return false;
    }
    struct stat info;
    // Checked on the open descriptor, not the path, so the file examined is the one read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    text->clear();
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = files::Failure(path, errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        // Tested before appending, so text never grows past maxBytes; a file of exactly maxBytes
        // passes.
        if (text->size() + static_cast<std::size_t>(got) > maxBytes) {
            *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
            ::close(fd);
            return false;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

}  // namespace fmu
