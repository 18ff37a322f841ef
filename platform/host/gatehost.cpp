// gatehost: a host stand-in. It loads the driver at run time by file name,
// finds its entry points by their exported names (it is not linked against
// the driver), lives a host's life with it on one parameter file and prints
// the channels it reads as a CSV table. What a run does is decided by the
// command line (command_line.h); the names come from the parameter file
// (parameter_file.h); a plot of the table is drawn by the results command
// (results_plot.h). How the table is written and how a run ends (messages,
// exit codes) is run_output.h's; the driver's own output is passed on by
// driver_output.h; interruptions and crashes are interruption.h's.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include "build_info.h"
#include "command_line.h"
#include "driver_output.h"
#include "entry_points.h"
#include "host_cycle.h"
#include "interruption.h"
#include "live/live_run.h"
#include "modelgate/limits.h"
#include "parameter_file.h"
#include "results_plot.h"
#include "run_checks.h"
#include "run_output.h"
#include "win32api.h"

namespace gatehost {
namespace {

// Progress for a person watching: only on a terminal, and only once a run
// has taken long enough to need it.
class Progress {
public:
    explicit Progress(std::uint64_t steps) : steps_(steps), enabled_(isatty(fileno(stderr)) != 0) {}

    void Update(std::uint64_t step) {
        if (!enabled_) return;
        Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(shown_ ? 200 : 1000)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\rgatehost: step %llu of %llu", static_cast<unsigned long long>(step),
                     static_cast<unsigned long long>(steps_));
        std::fflush(stderr);
    }

    void Finish() {
        if (shown_)
            std::fprintf(stderr, "\rgatehost: %llu steps done          \n", static_cast<unsigned long long>(steps_));
    }

private:
    using Clock = std::chrono::steady_clock;
    std::uint64_t steps_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point last_ = Clock::now();
};

bool FileExists(const std::string& name) {
    FILE* file = std::fopen(name.c_str(), "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// Windows looks a parameter file name without a folder up in the Windows
// folder, not the working directory, so names are made absolute before they
// reach the driver.
std::string AbsoluteFileName(const std::string& name) {
#if defined(_WIN32)
    const bool absolute = (!name.empty() && (name[0] == '\\' || name[0] == '/')) ||
                          (name.size() > 1 && name[1] == ':');
    const char separator = '\\';
#else
    const bool absolute = !name.empty() && name[0] == '/';
    const char separator = '/';
#endif
    if (name.empty() || absolute) return name;
    char folder[4096];
    if (_getcwd(folder, sizeof folder) == nullptr) return name;
    return std::string(folder) + separator + name;
}

// The FMU model library lies in the fmu folder beside gatehost (the
// driver's own folder holds the bundled model under the same name). Loads
// it by its full path; *shown is that path for a message.
HMODULE LoadFmuModelLibraryFile(std::string* shown) {
#if defined(_WIN32)
    const std::wstring folder = OwnFolder();
    *shown = "fmu\\dymosim.dll beside gatehost";
    return folder.empty() ? nullptr : LoadLibraryW((folder + L"\\fmu\\dymosim.dll").c_str());
#else
    const std::string folder = OwnFolder();
    *shown = folder + "/fmu/libdymosim.so";
    std::wstring wide;
    return !folder.empty() && WidenFileName(*shown, &wide) ? LoadLibraryW(wide.c_str()) : nullptr;
#endif
}

// Where the model library that the driver loaded, "dymosim.dll", came
// from; empty when none is loaded.
std::string LoadedModelLibrary() {
#if defined(_WIN32)
    HMODULE module = GetModuleHandleW(L"dymosim.dll");
    wchar_t path[32768];
    DWORD length = module == nullptr ? 0 : GetModuleFileNameW(module, path, 32768);
    if (length == 0 || length >= 32768) return std::string();
    char narrow[4 * 32768];
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr) == 0) return std::string();
    return narrow;
#else
    std::string found;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            const char* path = info->dlpi_name;
            if (path == nullptr || path[0] == '\0') return 0;
            const char* slash = std::strrchr(path, '/');
            if (std::strcmp(slash != nullptr ? slash + 1 : path, kModelLibraryFileName) != 0) return 0;
            *static_cast<std::string*>(data) = path;
            return 1;
        },
        &found);
    return found;
#endif
}

// A file of our own in the temporary folder, removed when it goes.
// A live run's table in the temporary folder is locked while its gatehost
// lives; one that nobody locks and that has not been written for this long
// was left by a gatehost that was killed (the age keeps a file that is being
// created, not yet locked, from being taken for one).
constexpr int kStaleTableSeconds = 10;

/* Removes the files stem-*ending of this user's in the temporary folder
 * that gatehosts which were killed left behind. */
void RemoveStaleTables(const char* stem, const char* ending) {
#if defined(_WIN32)
    (void)stem;
    (void)ending;
    // Windows: GetTempFileNameW's gth*.tmp; an open table cannot be deleted.
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((std::wstring(folder) + L"gth*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (ticks(now) - ticks(found.ftLastWriteTime) < kStaleTableSeconds * 10000000ULL) continue;
        DeleteFileW((std::wstring(folder) + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    const int base = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return;
    DIR* listing = fdopendir(dup(base));
    const std::string prefix = std::string(stem) + "-";
    const std::size_t endingLength = std::strlen(ending);
    while (listing != nullptr) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + endingLength ||
            name.compare(name.size() - endingLength, endingLength, ending) != 0)
            continue;
        const int fd = openat(base, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        const bool stale = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
                           time(nullptr) - opened.st_mtime >= kStaleTableSeconds && flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Still the file that was judged, not one put in its place meanwhile.
        if (stale && fstatat(base, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
            named.st_dev == opened.st_dev)
            unlinkat(base, name.c_str(), 0);
        close(fd);
    }
    if (listing != nullptr) closedir(listing);
    close(base);
#endif
}

class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) std::remove(name_.c_str());
    }

    FILE* Create(const char* stem, const char* ending) {
#if defined(_WIN32)
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, folder);
        if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"gth", 0, name) == 0) return nullptr;
        (void)stem;
        (void)ending;
        FILE* file = _wfopen(name, L"w");
        if (file == nullptr) {
            DeleteFileW(name);
            return nullptr;
        }
        char narrow[4 * MAX_PATH + 4];
        if (WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr) == 0) {
            std::fclose(file);
            DeleteFileW(name);
            return nullptr;
        }
        name_ = narrow;
        return file;
#else
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/" + stem +
                              "-XXXXXX" + ending;
        int fd = mkstemps(&pattern[0], static_cast<int>(std::strlen(ending)));
        if (fd < 0) return nullptr;
        // Held while gatehost lives: a later gatehost then knows it is in use.
        flock(fd, LOCK_EX | LOCK_NB);
        FILE* file = fdopen(fd, "w");
        if (file == nullptr) {
            close(fd);
            unlink(pattern.c_str());
            return nullptr;
        }
        name_ = pattern;
        return file;
#endif
    }

    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

bool SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    // Wide, as the FMU model library reads it, so that any path arrives whole.
    std::wstring wide;
    return WidenFileName(name + "=" + value, &wide) && _wputenv(wide.c_str()) == 0;
#else
    return setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

// What gatehost must not lose when it ends at once: set while a run goes.
DriverOutput* runOutput = nullptr;
TableWriter* runTable = nullptr;

void SayLastWords() {
    if (runOutput != nullptr) runOutput->SyncFromSignal();
    if (runTable != nullptr) runTable->FlushFromSignal();
}

class Host {
public:
    // `console` is standard output as it was before the driver's output
    // was caught: where a live run prints its address.
    Host(const Options& options, TableWriter& table, const std::string& tableFile, FILE* console,
         DriverOutput& output)
        : options_(options), table_(table), tableFile_(tableFile), console_(console), output_(output) {}

    // The driver stays loaded until the process ends, right after the
    // session: what its libraries keep for the life of the process (a
    // locale, a cache) then goes with the process rather than being cut
    // loose by an unload. Returns the exit code.
    int Run() {
        if ((!options_.fmu.empty() || !options_.ssp.empty()) && !LoadFmuModelLibrary()) return kExitFailed;
        if (!options_.model.empty() && !LoadModelLibrary()) return kExitFailed;
        if (!LoadDriver()) return kExitFailed;
        return Session();
    }

    // The column headings of the read channels, NUMBER:NAME, as they stand
    // before CSV quoting.
    std::vector<std::string> Headings() const {
        std::vector<std::string> headings;
        for (unsigned channel : reads_) {
            std::map<unsigned, std::string>::const_iterator name = names_.find(channel);
            headings.push_back(std::to_string(channel) + ":" + (name == names_.end() ? "" : name->second));
        }
        return headings;
    }

private:
    // Windows takes a library already loaded under a bare name for that
    // name, so the FMU model library loaded by its path first is the
    // "dymosim.dll" the driver asks for. It stays loaded with the driver.
    // A system (--ssp) goes through the same library, named by MODELGATE_SSP.
    bool LoadFmuModelLibrary() {
        const bool system = !options_.ssp.empty();
        const char* variable = system ? "MODELGATE_SSP" : "MODELGATE_FMU";
        const std::string file = AbsoluteFileName(system ? options_.ssp : options_.fmu);
        if (!SetEnvironment(variable, file)) {
            std::fprintf(stderr, "gatehost: cannot set %s to '%s'\n", variable, file.c_str());
            return false;
        }
        std::string library;
        if (LoadFmuModelLibraryFile(&library) == nullptr) {
            std::fprintf(stderr, "gatehost: cannot load the FMU model library '%s' (error %u)\n", library.c_str(),
                         static_cast<unsigned>(GetLastError()));
            return false;
        }
        return true;
    }

    // As for an FMU: the library loaded by its path first is the
    // "dymosim.dll" the driver asks for.
    bool LoadModelLibrary() {
        std::string path = AbsoluteFileName(options_.model);
#if defined(_WIN32)
        // Windows' loader wants the path's separators as backslashes.
        std::replace(path.begin(), path.end(), '/', '\\');
#endif
        std::wstring wide;
        if (!WidenFileName(path, &wide)) {
            std::fprintf(stderr, "gatehost: the model library name '%s' is not valid text in this locale\n",
                         options_.model.c_str());
            return false;
        }
        if (LoadLibraryW(wide.c_str()) == nullptr) {
            std::fprintf(stderr, "gatehost: cannot load the model library '%s' (error %u)\n", path.c_str(),
                         static_cast<unsigned>(GetLastError()));
            return false;
        }
        return true;
    }

    bool LoadDriver() {
        std::wstring wideName;
        if (!WidenFileName(options_.driver, &wideName)) {
            std::fprintf(stderr, "gatehost: the driver name '%s' is not valid text in this locale\n",
                         options_.driver.c_str());
            return false;
        }
        module_ = LoadLibraryW(wideName.c_str());
        if (module_ == nullptr) {
            std::fprintf(stderr, "gatehost: cannot load the driver '%s' (error %u)\n", options_.driver.c_str(),
                         static_cast<unsigned>(GetLastError()));
            return false;
        }
        std::string missing = ResolveEntryPoints(
            &driver_, [this](const std::string& name) { return GetProcAddress(module_, name.c_str()); });
        if (!missing.empty()) {
            std::fprintf(stderr, "gatehost: the driver '%s' lacks the entry points: %s\n", options_.driver.c_str(),
                         missing.c_str());
            FreeLibrary(module_);
            return false;
        }
        return true;
    }

    int Session() {
        const bool terminal = isatty(fileno(stderr)) != 0;
        if (terminal) {
            char info[64] = {};
            driver_.GetDriverInfo(0, info);
            info[sizeof info - 1] = '\0';
            std::fprintf(stderr, "gatehost: driver %s, version 0x%x\n", info, driver_.Version());
        }

        RunOutcome outcome;
        outcome.stepsAsked = options_.steps;
        const LogFileStamp logBefore = StampOfLog("dslog.txt");
        void* handle = driver_.MakeDriver();
        // The driver says only this way that its start failed.
        const std::string startMessage = output_.Sync();
        if (IsDriverStartFailure(startMessage)) outcome.startFailure = startMessage;
        if (terminal || !options_.model.empty() || !options_.fmu.empty()) {
            const std::string library = LoadedModelLibrary();
            std::fprintf(stderr, "gatehost: model library %s\n",
                         library.empty() ? "(none loaded)" : ("'" + library + "'").c_str());
        }
        const bool started = outcome.startFailure.empty();
        const bool ownLog = LogWritten("dslog.txt", logBefore);
        if (started && ownLog) CheckStartLog("dslog.txt", &problems_);
        const bool initialised = Initialise(handle, started);
        int liveResult = kExitDone;
        if (initialised) {
            table_.Header(Headings());
            if (outcome.startFailure.empty()) {
                if (options_.serve) {
                    liveResult = LiveCycles(handle);
                } else {
                    outcome.stepsDone = Cycles(handle);
                }
            }
        }
        driver_.DisposeDriver(handle);
        output_.Sync();
        if (!initialised) return kExitFailed;
        if (outcome.startFailure.empty()) outcome.log = ReadRunLog("dslog.txt", logBefore);
        if (started && modelKnown_ && LogWritten("dslog.txt", logBefore))
            CheckRefusedWrites("dslog.txt", map_, options_.writes, &problems_);
        outcome.interruptSignal = InterruptSignal();
        outcome.interruptName = InterruptName();
        outcome.tableFailed = !table_.Flush();
        outcome.tableError = table_.FailureError();
        int result = FinishRun(outcome);
        if (options_.strict && problems_.Count() > 0 && result == kExitDone) {
            std::fprintf(stderr, "gatehost: --strict: %zu problem%s said above\n", problems_.Count(),
                         problems_.Count() == 1 ? "" : "s");
            result = kExitFailed;
        }
        return liveResult != kExitDone ? liveResult : result;
    }

    // The model's variables, from a parameter file of the whole model that
    // the driver writes into a temporary file. The generator leaves each
    // variable's handle in the driver's channel table; an Init on a file
    // that lists those numbers with a name the model lacks empties them
    // again, so the table the user's Init leaves is what it would be
    // without this. False when the list cannot be made.
    bool ReadModelVariables(void* handle, ModelVariables* variables) {
        TemporaryFile list;
        FILE* file = list.Create("gatehost-model", ".ini");
        if (file == nullptr) return false;
        std::fclose(file);
        std::wstring wideName;
        if (!WidenFileName(list.Name(), &wideName)) return false;
        // What the generator says of names it leaves out concerns this
        // file, not the user's.
        output_.Sync();
        output_.Discard(true);
        driver_.CreateParameterFile(&wideName[0]);
        output_.Sync();
        output_.Discard(false);
        const std::map<unsigned, ChannelEntry> generated = ReadGeneratedChannels(list.Name());
        *variables = VariablesOf(generated);

        std::string absent = "gatehost.none";
        while (variables->count(absent) != 0) absent += "_";
        TemporaryFile blank;
        file = blank.Create("gatehost-blank", ".ini");
        if (file == nullptr) return false;
        std::fputs("[channels]\n", file);
        for (const auto& entry : generated) std::fprintf(file, "%u = '%s'\n", entry.first, absent.c_str());
        if (std::fclose(file) != 0) return false;
        std::string blankName = blank.Name();
        driver_.Init(handle, 0, &blankName[0], 0, nullptr, 0, 0, nullptr, nullptr);
        output_.Sync();
        return !variables->empty();
    }

    bool Initialise(void* handle, bool started) {
        if (!options_.generate.empty()) {
            std::string generate = AbsoluteFileName(options_.generate);
            std::wstring wideName;
            if (!WidenFileName(generate, &wideName)) {
                std::fprintf(stderr, "gatehost: the file name '%s' is not valid text in this locale\n",
                             options_.generate.c_str());
                return false;
            }
            // The generator keeps the numbers of the channel map it was
            // given: the existing file's, once Init has read it.
            const std::map<unsigned, ChannelEntry> before = ReadChannelEntries(generate);
            if (!before.empty()) {
                driver_.Init(handle, 0, &generate[0], 0, nullptr, 0, 0, nullptr, nullptr);
                output_.Sync();
            }
            driver_.CreateParameterFile(&wideName[0]);
            output_.Sync();
            if (!FileExists(options_.generate)) {
                std::fprintf(stderr, "gatehost: the driver wrote no parameter file '%s'\n", options_.generate.c_str());
                return false;
            }
            const std::map<unsigned, ChannelEntry> generated = ReadGeneratedChannels(generate);
            if (!before.empty()) SayKept(before, generated);
            if (started) {
                map_.model = VariablesOf(generated);
                modelKnown_ = !map_.model.empty();
            }
        } else if (started) {
            modelKnown_ = ReadModelVariables(handle, &map_.model);
        }
        std::string params = AbsoluteFileName(options_.params.empty() ? options_.generate : options_.params);
        driver_.Init(handle, 0, &params[0], 0, nullptr, 0, 0, nullptr, nullptr);
        output_.Sync();
        paramsFile_ = params;
        map_.fileShown = options_.params.empty() ? options_.generate : options_.params;
        map_.entries = ReadChannelEntries(params);
        for (const auto& entry : map_.entries) names_[entry.first] = entry.second.name;
        reads_ = options_.reads;
        if (reads_.empty()) {
            for (const auto& entry : names_) reads_.push_back(entry.first);
        }
        if (modelKnown_) CheckGivenChannels(map_, options_.reads, options_.writes, &problems_);
        return true;
    }

    // What became of an existing file's channels when it was generated anew.
    void SayKept(const std::map<unsigned, ChannelEntry>& before, const std::map<unsigned, ChannelEntry>& after) {
        std::size_t kept = 0;
        for (const auto& entry : before) {
            std::map<unsigned, ChannelEntry>::const_iterator now = after.find(entry.first);
            if (now != after.end() && now->second.name == entry.second.name) ++kept;
        }
        std::fprintf(stderr,
                     "gatehost: --generate %s: the file was there and was read first: %zu of its %zu channels keep "
                     "their numbers, %zu channels are listed now\n",
                     options_.generate.c_str(), kept, before.size(), after.size());
    }

    // The cycles asked for, up to an interruption; returns how many ran.
    std::uint64_t Cycles(void* handle) {
        std::vector<ChannelWrite> writes = options_.writes;
        std::stable_sort(writes.begin(), writes.end(),
                         [](const ChannelWrite& a, const ChannelWrite& b) { return a.step < b.step; });
        std::vector<ChannelWrite>::const_iterator nextWrite = writes.begin();
        const CycleReads reads = PlanReads(reads_, names_);
        std::vector<double> values(reads.channels.size());
        Progress progress(options_.steps);

        std::uint64_t step = 0;
        // No one takes the table any more (a closed pipe, a full disk): the run ends.
        for (; step < options_.steps && InterruptSignal() == 0 && !table_.Failed(); ++step) {
            ReadChannels(driver_, handle, reads.channels, &values);
            table_.Row(step, ModelTimeOf(reads, values), values, reads.shown);
            for (; nextWrite != writes.end() && nextWrite->step == step; ++nextWrite) {
                SendWrite(driver_, handle, nextWrite->channel, nextWrite->value);
            }
            CompleteWritesAndStep(driver_, handle);
            progress.Update(step + 1);
        }
        if (step == options_.steps) progress.Finish();
        return step;
    }

    // The live run takes over SIGINT and SIGTERM while it goes, and ends
    // with 128 + the signal itself.
    int LiveCycles(void* handle) {
        LiveRunSetup setup;
        setup.options = &options_;
        setup.driver = &driver_;
        setup.handle = handle;
        setup.reads = reads_;
        setup.entries = ReadChannelEntries(paramsFile_);
        setup.tableFile = tableFile_;
        setup.console = console_;
        setup.writes = options_.writes;
        setup.writeRow = [this](std::uint64_t step, double time, const std::vector<double>& values) {
            table_.Row(step, time, values, reads_.size());
            return true;
        };
        setup.flushTable = [this] { return table_.Flush(); };
        // A system's page lists its channels by component.
        ChannelGroups groups;
        std::string why;
        if (!options_.ssp.empty()) {
            if (ReadChannelGroups(options_.ssp, &groups, &why))
                setup.groups = &groups;
            else
                std::fprintf(stderr, "gatehost: the live page lists the channels without their components: %s\n",
                             why.c_str());
        }
        int result = RunLive(setup);
        output_.Sync();
        return result;
    }

    const Options& options_;
    TableWriter& table_;
    std::string tableFile_;
    FILE* console_;
    DriverOutput& output_;
    std::string paramsFile_;
    HMODULE module_ = nullptr;
    DriverEntryPoints driver_;
    std::map<unsigned, std::string> names_;
    std::vector<unsigned> reads_;
    ChannelMap map_;
    bool modelKnown_ = false;  // map_.model lists the model's variables
    Problems problems_;
};

// Returns the error's exit code, or 0 when the options may run.
int CheckFiles(const Options& options) {
    if (!options.fmu.empty() && !FileExists(options.fmu)) {
        std::fprintf(stderr, "gatehost: FMU '%s' not found\nTry 'gatehost --help'.\n", options.fmu.c_str());
        return kExitBadCommandLine;
    }
    if (!options.model.empty() && !FileExists(options.model)) {
        std::fprintf(stderr, "gatehost: model library '%s' not found\nTry 'gatehost --help'.\n",
                     options.model.c_str());
        return kExitBadCommandLine;
    }
    if (!options.params.empty() && options.params != options.generate && !FileExists(options.params)) {
        std::fprintf(stderr, "gatehost: parameter file '%s' not found\nTry 'gatehost --help'.\n",
                     options.params.c_str());
        return kExitBadCommandLine;
    }
    return kExitDone;
}

// Runs the host's life with the table going to the file named by --output,
// to standard output, or for a live run without --output to a temporary
// file for the page's download; the driver's output is passed on meanwhile.
int RunBatch(const Options& options, std::vector<std::string>* headings) {
    FILE* file = nullptr;
    std::string tableFile = options.output;
    TemporaryFile liveTable;
    if (options.serve && options.output.empty()) {
        RemoveStaleTables("gatehost-table", ".csv");
        file = liveTable.Create("gatehost-table", ".csv");
        if (file == nullptr) {
            std::fprintf(stderr, "gatehost: cannot make a temporary file for the live run's table\n");
            return kExitFailed;
        }
        tableFile = liveTable.Name();
    } else if (!options.output.empty()) {
        file = std::fopen(options.output.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "gatehost: cannot write the table to '%s': %s\n", options.output.c_str(),
                         std::strerror(errno));
            return kExitFailed;
        }
    }
    DriverOutput output;
    FILE* standardTable = output.Begin();
    FILE* tableStream = file != nullptr ? file : standardTable;
    int result = kExitDone;
    {
        TableWriter table(tableStream);
        runOutput = &output;
        runTable = &table;
        Host host(options, table, tableFile, standardTable, output);
        result = host.Run();
        *headings = host.Headings();
        runTable = nullptr;
        runOutput = nullptr;
    }
    output.End();
    if (std::fclose(tableStream) != 0 && result == kExitDone) {
        std::fprintf(stderr, "gatehost: writing the table failed\n");
        result = kExitFailed;
    }
    if (standardTable != tableStream && standardTable != stdout) std::fclose(standardTable);
    return result;
}

int Main(int argc, char** argv) {
    ParseResult parsed = ParseCommandLine(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "gatehost: %s\nTry 'gatehost --help'.\n", parsed.error.c_str());
        return kExitBadCommandLine;
    }
    const Options& options = parsed.options;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitDone;
    }
    if (options.version) {
        PrintBuildInfo("gatehost");
        return kExitDone;
    }
    if (int code = CheckFiles(options)) return code;

    GuardRun(SayLastWords);
    std::vector<std::string> headings;
    int result = RunBatch(options, &headings);
    RunEnded();
    if (result == kExitDone && !options.plot.empty()) {
        std::string failure = PlotTable(options.output, headings, options.plot);
        if (!failure.empty()) {
            std::fprintf(stderr, "gatehost: no plot '%s': %s; the table '%s' is complete\n", options.plot.c_str(),
                         failure.c_str(), options.output.c_str());
            result = kExitFailed;
        }
    }
    return result;
}

}  // namespace
}  // namespace gatehost

int main(int argc, char** argv) {
    // File names and the driver's text conversions follow the user's locale.
    std::setlocale(LC_ALL, "");
    return gatehost::Main(argc, argv);
}
