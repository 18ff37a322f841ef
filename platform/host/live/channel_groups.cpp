#include "channel_groups.h"

#include "ssp/package.h"

namespace gatehost {

namespace {

const char kTrainingPrefix[] = "_training.";

}  // namespace

ChannelGroups MakeChannelGroups(const std::string& system, const std::vector<std::string>& connectors,
                                const std::vector<std::string>& components) {
    ChannelGroups out;
    out.connectors = connectors;
    out.groups.push_back({system, "system"});
    for (const std::string& component : components) out.groups.push_back({component, "component"});
    out.groups.push_back({"", "training"});
    out.groups.push_back({"", "other"});
    return out;
}

bool ReadChannelGroups(const std::string& path, ChannelGroups* out, std::string* error) {
    ssp::SystemPackage package;
    if (!ssp::OpenSystemPackage(path, &package, error)) return false;
    std::vector<std::string> connectors, components;
    for (const ssp::Connector& connector : package.structure.connectors) connectors.push_back(connector.name);
    for (const ssp::Component& component : package.structure.components) components.push_back(component.name);
    ssp::CloseSystemPackage(&package);
    *out = MakeChannelGroups(package.structure.systemName, connectors, components);
    return true;
}

std::size_t GroupOf(const ChannelGroups& groups, const std::string& name) {
    const std::size_t training = groups.groups.size() - 2;
    for (const std::string& connector : groups.connectors)
        if (name == connector) return 0;
    std::size_t best = 0, longest = 0;
    for (std::size_t g = 1; g < training; ++g) {
        const std::string& component = groups.groups[g].name;
        if (component.size() + 1 > longest && name.size() > component.size() + 1 &&
            name.compare(0, component.size(), component) == 0 && name[component.size()] == '.') {
            best = g;
            longest = component.size() + 1;
        }
    }
    if (best > 0) return best;
    return name.compare(0, sizeof kTrainingPrefix - 1, kTrainingPrefix) == 0 ? training : training + 1;
}

}  // namespace gatehost
