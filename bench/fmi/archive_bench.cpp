/* Unpacking an FMU: the cost of folders. 2,000 entries in one folder
 * against 2,000 in one folder 31 levels down and 2,000 each with a 31-level
 * path of its own, so the ratios show that each folder is made once and the
 * time grows with the archive's names, not with entries times depth; and
 * 2,000 entries 1,000 levels deep, which are refused before anything is
 * written. Removing the folder is not timed. The archives are made with
 * libzip once, under a scratch TMPDIR. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fmu/archive.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 2000;

std::string Repeated(const std::string& part, int times) {
    std::string whole;
    for (int i = 0; i < times; ++i) whole += part;
    return whole;
}

const fs::path& Scratch() {
    static const fs::path folder = [] {
        char name[] = "/tmp/mg-archive-bench-XXXXXX";
        fs::path made = mkdtemp(name);
        fs::create_directories(made / "tmp");
        setenv("TMPDIR", (made / "tmp").c_str(), 1);
        return made;
    }();
    return folder;
}

// The archive of kEntries files, the i-th named name(i); made once per kind.
template <typename NameOf>
std::string Archive(const std::string& kind, NameOf name) {
    static std::map<std::string, std::string> made;
    auto known = made.find(kind);
    if (known != made.end()) return known->second;
    const std::string path = (Scratch() / (kind + ".fmu")).string();
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) std::abort();
    static const char kData[] = "x";
    for (int i = 0; i < kEntries; ++i) {
        zip_source_t* source = zip_source_buffer(archive, kData, 1, 0);
        if (zip_file_add(archive, name(i).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) std::abort();
    }
    if (zip_close(archive) != 0) std::abort();
    return made[kind] = path;
}

void Unpack(benchmark::State& state, const std::string& path, bool refused) {
    for (auto _ : state) {
        std::string folder, error;
        const bool unpacked = fmu::ExtractArchive(path, fmu::ExtractionLimits(), &folder, &error);
        if (unpacked == refused) state.SkipWithError(("unexpected outcome: " + error).c_str());
        if (unpacked) {
            state.PauseTiming();  // removal is the kernel's cost, not unpacking's
            fmu::RemoveFolder(folder);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void Flat(benchmark::State& state) {
    Unpack(state, Archive("flat", [](int i) { return "resources/f" + std::to_string(i); }), false);
}

void DeepSharedFolder(benchmark::State& state) {
    Unpack(state, Archive("shared", [](int i) { return Repeated("d/", 31) + "f" + std::to_string(i); }), false);
}

void DeepOwnFolders(benchmark::State& state) {
    Unpack(state, Archive("own", [](int i) { return "d" + std::to_string(i) + "/" + Repeated("d/", 30) + "f"; }),
           false);
}

void ThousandLevelsRefused(benchmark::State& state) {
    Unpack(state, Archive("thousand", [](int i) { return Repeated("d/", 1000) + "f" + std::to_string(i); }), true);
}

BENCHMARK(Flat)->Unit(benchmark::kMillisecond);
BENCHMARK(DeepSharedFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(DeepOwnFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(ThousandLevelsRefused)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(Scratch(), ignored);
    return 0;
}
