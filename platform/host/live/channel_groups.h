// A system's channels in groups for the live page: the system's own
// connectors first, then each component's variables (`component.variable`)
// in the system description's order, then the library's training controls.
// A single model has none: its page lists the channels as they come.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gatehost {

struct ChannelGroup {
    std::string name;  // the system's, a component's, or empty
    std::string what;  // "system", "component", "training" or "other"
};

struct ChannelGroups {
    std::vector<ChannelGroup> groups;    // in the order the page shows them
    std::vector<std::string> connectors;  // the system's own
};

// The groups of the system at path (an SSP archive, a folder or an .ssd
// file); false with *error when it can't be read.
bool ReadChannelGroups(const std::string& path, ChannelGroups* out, std::string* error);

// The groups of a system of these connectors and components.
ChannelGroups MakeChannelGroups(const std::string& system, const std::vector<std::string>& connectors,
                                const std::vector<std::string>& components);

// The index in groups.groups of the channel of this name: a connector's name
// is the system's, else the longest component name before a dot (component
// names may hold dots themselves).
std::size_t GroupOf(const ChannelGroups& groups, const std::string& name);

}  // namespace gatehost
