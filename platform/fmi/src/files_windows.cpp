/* The file system calls of the import library on Windows: a private folder
 * under GetTempPathW (a protected ACL for its owner and the system), files
 * created with CREATE_NEW, and removal that deletes links (reparse points)
 * without entering them. Paths are UTF-8 outside, UTF-16 at the calls. */
#include "files.h"

#include "fmu/archive.h"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace fmu {
namespace files {

const char kSeparator = '\\';

namespace {

std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
    if (count <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0], count);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
    std::string narrow(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], count, nullptr,
                            nullptr);
    return narrow;
}

std::string Failure(const std::string& path, DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return path + ": No such file or directory";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return path + ": File exists";
        case ERROR_ACCESS_DENIED: return path + ": Permission denied";
        default: return path + ": Windows error " + std::to_string(code);
    }
}

// A UTF-8 path that does not convert names no file: say so, as a failure.
bool Convert(const std::string& path, std::wstring* wide, std::string* error) {
    *wide = Wide(path);
    if (!wide->empty()) return true;
    *error = path + ": not a UTF-8 path";
    return false;
}

void RemoveTree(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link or junction: removed itself, its target never entered.
        if (folder) RemoveDirectoryW(path.c_str());
        else DeleteFileW(path.c_str());
        return;
    }
    if (!folder) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

bool MakeFolder(const std::string& path, std::string* error) {
    std::wstring wide;
    if (!Convert(path, &wide, error)) return false;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    DWORD code = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    *error = Failure(path, code);
    return false;
}

bool OpenNewFile(const std::string& path, NewFile* file, std::string* error) {
    std::wstring wide;
    if (!Convert(path, &wide, error)) return false;
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = Failure(path, GetLastError());
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

bool WriteAll(NewFile* file, const char* bytes, std::size_t count, std::string* error) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file->handle));
    while (count > 0) {
        DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) {
            *error = "write: Windows error " + std::to_string(GetLastError());
            return false;
        }
        bytes += written;
        count -= written;
    }
    return true;
}

bool CloseFile(NewFile* file, std::string* error) {
    if (file->handle == -1) return true;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file->handle));
    file->handle = -1;
    if (!CloseHandle(handle)) {
        *error = "close: Windows error " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

}  // namespace files

bool MakePrivateFolder(std::string* folder, std::string* error) {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        *error = "cannot find the temporary folder: Windows error " + std::to_string(GetLastError());
        return false;
    }
    std::wstring parent(base, length);
    while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
    // Full access for the folder's owner and the system, nothing inherited
    // from the temporary folder.
    SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
        security.lpSecurityDescriptor = descriptor;
    }
    static unsigned counter = 0;
    bool made = false;
    DWORD code = 0;
    std::wstring path;
    // Unique by process, time and a counter; a name that exists is tried again.
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        unsigned long long stamp = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                   GetTickCount64() ^ (static_cast<unsigned long long>(++counter) << 20);
        wchar_t name[32];
        swprintf(name, 32, L"mg-fmu-%012llx", stamp & 0xffffffffffffull);
        path = parent + L"\\" + name;
        made = CreateDirectoryW(path.c_str(), descriptor ? &security : nullptr) != 0;
        code = GetLastError();
        if (!made && code != ERROR_ALREADY_EXISTS) break;
    }
    if (descriptor) LocalFree(descriptor);
    if (!made) {
        *error = "cannot make a temporary folder in " + files::Narrow(parent) + ": Windows error " +
                 std::to_string(code);
        return false;
    }
    *folder = files::Narrow(path);
    return true;
}

void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    std::wstring wide = files::Wide(folder);
    if (!wide.empty()) files::RemoveTree(wide);
}

bool ReadFileWhole(const std::string& path, std::size_t maxBytes, std::string* text, std::string* error) {
    std::wstring wide;
    if (!files::Convert(path, &wide, error)) return false;
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = files::Failure(path, GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(handle);
        *error = path + ": not a regular file";
        return false;
    }
    text->clear();
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
            *error = files::Failure(path, GetLastError());
            CloseHandle(handle);
            return false;
        }
        if (got == 0) break;
        if (text->size() + got > maxBytes) {
            *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
            CloseHandle(handle);
            return false;
        }
        text->append(buffer, got);
    }
    CloseHandle(handle);
    return true;
}

}  // namespace fmu
