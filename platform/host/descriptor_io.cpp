// The descriptor-level calls of descriptor_io.h on POSIX and Windows.

#include "descriptor_io.h"

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

namespace gatehost {

bool WriteAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const auto written = write(fd, bytes, static_cast<unsigned>(count));
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

void Pause(int milliseconds) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    const timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
#endif
}

}  // namespace gatehost
