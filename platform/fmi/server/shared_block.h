/* The shared block between the FMU model library and one FMU server, and the
 * wakeups of each side: the only code that knows how the platform shares
 * memory and sleeps (one file per platform). The block has no name anyone
 * could open: the client creates it anonymous and the server gets it by
 * inheritance (a file descriptor on Linux, handles on Windows), named on its
 * command line.
 *
 * Sequence words are read and written with sequentially consistent atomics:
 * a side raises its sleeping flag, then checks the word once more before it
 * sleeps, and the other side stores the word, then reads the flag; so a
 * wakeup is never lost, and a side that never sleeps costs the other no
 * system call. */
#ifndef FMU_SERVER_SHARED_BLOCK_H
#define FMU_SERVER_SHARED_BLOCK_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

namespace fmuserver {

inline uint32_t LoadWord(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
inline void StoreWord(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a side spins on the other's word before it sleeps: longer than a
// round trip through the kernel, short enough that an idle peer costs little.
// Windows' wakeup costs more (under Wine an event goes through wineserver,
// about 50 us), and there a host cycle's own system calls (writing its
// output) often outlast 50 us: with 50 us a co-simulation cycle of
// VanDerPol through the server took 3 times the cycle in process, with
// 200 us the same (docs/fmu-server.md).
#if defined(_WIN32)
constexpr std::chrono::microseconds kSpinTime{200};
#else
constexpr std::chrono::microseconds kSpinTime{50};
#endif

/* Spins up to kSpinTime for *word to differ from last; true when it did. */
inline bool SpinFor(const uint32_t* word, uint32_t last) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (LoadWord(word) != last) return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

class SharedBlock {
public:
    SharedBlock() = default;
    ~SharedBlock() { Close(); }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    /* Client: a zeroed block of size bytes and its wakeups, none of them
     * reachable but by inheritance. False with *error. */
    bool Create(uint64_t size, std::string* error);
    /* Server: the block and wakeups that the command line's arguments from
     * index 1 name (what ChildArguments gave). False with *error. */
    bool Attach(int argc, char** argv, std::string* error);
    void Close();

    /* The arguments that name the block to the server, and the native
     * handles the server must inherit for them (file descriptors on Linux:
     * the first is to become descriptor kInheritedFd in the child). */
    std::vector<std::string> ChildArguments() const;
    std::vector<intptr_t> InheritedHandles() const;

    BlockHeader* Header() const { return static_cast<BlockHeader*>(base_); }
    unsigned char* Bytes() const { return static_cast<unsigned char*>(base_); }
    uint64_t Size() const { return size_; }

    /* Wake the other side if it sleeps (after storing a sequence word). */
    void WakeServer();
    void WakeClient();
    /* Sleeps while the word still reads seen, at most milliseconds; may
     * return early. The client's wait also ends when the process (a native
     * handle on Windows; unused on Linux) ends. */
    void SleepServer(uint32_t seen, int milliseconds);
    void SleepClient(uint32_t seen, int milliseconds, intptr_t process);

    static constexpr int kInheritedFd = 3;

private:
    void* base_ = nullptr;
    uint64_t size_ = 0;
    intptr_t mapping_ = -1;       // Linux: the memory file; Windows: the mapping handle
#if defined(_WIN32)
    intptr_t requestEvent_ = 0;
    intptr_t replyEvent_ = 0;
#endif
};

}  // namespace fmuserver

#endif
