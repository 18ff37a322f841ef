// gatehost's checks of its parameter file, channels and writes against the
// model (run_checks.h).

#include "run_checks.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "run_output.h"

namespace gatehost {

namespace {

// A line of dslog.txt is looked at up to here; the rest of a longer one (a
// model that prints without end) is passed over.
constexpr std::size_t kLogLineBytes = 4096;

// Calls take(line) for each line of the file, cut at kLogLineBytes.
template <typename Take>
void EachLogLine(const std::string& logFile, Take take) {
    FILE* file = std::fopen(logFile.c_str(), "rb");
    if (file == nullptr) return;
    char buffer[kLogLineBytes + 2];
    std::string line;
    bool cut = false;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::size_t length = std::strlen(buffer);
        const bool ends = length > 0 && buffer[length - 1] == '\n';
        if (ends) --length;
        if (!cut) line.append(buffer, length);
        if (line.size() > kLogLineBytes) {
            line.resize(kLogLineBytes);
            cut = true;
        }
        if (!ends) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take(line);
        line.clear();
        cut = false;
    }
    if (!line.empty()) take(line);
    std::fclose(file);
}

bool Says(const std::string& words, const char* word) { return words.find(word) != std::string::npos; }

bool NotAWholeNumberFor(const std::string& words, double value) {
    return Says(words, " integer") && value != std::round(value);
}

bool NotATruthValueFor(const std::string& words, double value) {
    return Says(words, " boolean") && value != 0.0 && value != 1.0;
}

std::string WriteShown(const ChannelWrite& write) {
    std::string shown = "--write " + std::to_string(write.channel) + "=" + Number(write.value);
    if (write.step != 0) shown += "@" + std::to_string(write.step);
    return shown;
}

std::string ChannelShown(unsigned channel, const std::string& name) {
    return "channel " + std::to_string(channel) + " '" + name + "'";
}

// The entry of a channel whose name the model has; null otherwise (the
// parameter file's check has said why).
const ChannelEntry* KnownEntry(const ChannelMap& map, unsigned channel) {
    std::map<unsigned, ChannelEntry>::const_iterator entry = map.entries.find(channel);
    if (entry == map.entries.end() || map.model.count(entry->second.name) == 0) return nullptr;
    return &entry->second;
}

}  // namespace

void Problems::Say(const std::string& text) {
    if (!said_.insert(text).second) return;
    std::fprintf(stderr, "gatehost: %s\n", text.c_str());
}

ModelVariables VariablesOf(const std::map<unsigned, ChannelEntry>& generated) {
    ModelVariables variables;
    for (const auto& entry : generated) variables.emplace(entry.second.name, entry.second.words);
    return variables;
}

void CheckGivenChannels(const ChannelMap& map, const std::vector<unsigned>& reads,
                        const std::vector<ChannelWrite>& writes, Problems* problems) {
    for (const auto& entry : map.entries) {
        if (map.model.count(entry.second.name) == 0)
            problems->Say(map.fileShown + ": " + ChannelShown(entry.first, entry.second.name) +
                          ": the model has no variable of that name; the channel reads 0 and takes no writes");
    }
    for (unsigned channel : reads) {
        if (map.entries.count(channel) == 0)
            problems->Say("--read " + std::to_string(channel) + ": channel " + std::to_string(channel) +
                          " is not in " + map.fileShown + "; it reads 0");
    }
    // A channel written again and again is one mistake: said of its first write.
    std::set<unsigned> written;
    for (const ChannelWrite& write : writes) {
        if (!written.insert(write.channel).second) continue;
        const std::string shown = WriteShown(write);
        if (map.entries.count(write.channel) == 0) {
            problems->Say(shown + ": channel " + std::to_string(write.channel) + " is not in " + map.fileShown +
                          "; the write goes nowhere");
            continue;
        }
        const ChannelEntry* entry = KnownEntry(map, write.channel);
        if (entry == nullptr) continue;
        const std::string channel = ChannelShown(write.channel, entry->name);
        const std::string& words = map.model.at(entry->name);
        if (Says(words, " output")) {
            problems->Say(shown + ": " + channel + " is an output, which the model computes: the write is refused");
        } else if (NotAWholeNumberFor(words, write.value)) {
            problems->Say(shown + ": " + channel + " is an integer, and " + Number(write.value) +
                          " is not a whole number");
        } else if (NotATruthValueFor(words, write.value)) {
            problems->Say(shown + ": " + channel + " is a boolean, and " + Number(write.value) +
                          " is neither 0 (false) nor 1 (true)");
        }
    }
}

void CheckStartLog(const std::string& logFile, Problems* problems) {
    EachLogLine(logFile, [problems](const std::string& line) {
        // A missing dsin.txt is no mistake: an FMU runs on its own defaults.
        if (line.compare(0, 14, "dsin.txt line ") == 0 ||
            (line.compare(0, 10, "dsin.txt: ") == 0 && line.find("cannot be opened") == std::string::npos) ||
            // "scenario: N steps from ..." is no problem; "scenario FILE ..." is.
            line.compare(0, 9, "scenario ") == 0 ||
            (line.compare(0, 11, "recording: ") == 0 && line.find(" nothing is recorded") != std::string::npos))
            problems->Say(line + " (dslog.txt)");
    });
}

std::string ScenarioRefusal(const std::string& logFile) {
    std::string refusal;
    EachLogLine(logFile, [&refusal](const std::string& line) {
        if (line.compare(0, 9, "scenario ") == 0 && line.find("no step of it runs") != std::string::npos)
            refusal = line;
    });
    return refusal;
}

void CheckRefusedWrites(const std::string& logFile, const ChannelMap& map, const std::vector<ChannelWrite>& writes,
                        Problems* problems) {
    // The variables written, with the first write to each: the library
    // refuses a variable once and says so once.
    std::map<std::string, const ChannelWrite*> written;
    for (const ChannelWrite& write : writes) {
        const ChannelEntry* entry = KnownEntry(map, write.channel);
        if (entry == nullptr) continue;
        // Said before the run already: an output, or a value its type can't hold.
        const std::string& words = map.model.at(entry->name);
        if (Says(words, " output") || NotAWholeNumberFor(words, write.value) || NotATruthValueFor(words, write.value))
            continue;
        written.emplace(entry->name, &write);
    }
    if (written.empty()) return;
    EachLogLine(logFile, [&](const std::string& line) {
        const std::size_t refused = line.find(" was refused");
        if (refused == std::string::npos) return;
        const std::size_t writing = line.rfind("writing ", refused);
        if (writing == std::string::npos) return;
        std::string target = line.substr(writing + 8, refused - writing - 8);
        // "writing VALUE to NAME was refused" names the value first.
        std::map<std::string, const ChannelWrite*>::const_iterator found = written.find(target);
        const std::size_t to = target.find(" to ");
        if (found == written.end() && to != std::string::npos) found = written.find(target.substr(to + 4));
        if (found == written.end()) return;
        const ChannelWrite& write = *found->second;
        problems->Say(WriteShown(write) + ": " + ChannelShown(write.channel, found->first) +
                      " refused the write; dslog.txt says: " + line);
    });
}

}  // namespace gatehost
