/* Which group of a system's live page a channel goes in, by its name: a
 * component's name may hold dots, and a system connector may look like a
 * component's variable. */
#include <gtest/gtest.h>

#include "channel_groups.h"

namespace gatehost {
namespace {

TEST(ChannelGroups, EachNameGoesToTheSystemItsComponentOrTheControls) {
    const ChannelGroups groups = MakeChannelGroups("Loop", {"w", "y", "plant.y"}, {"plant", "pump.a", "pump"});
    ASSERT_EQ(6u, groups.groups.size());  // the system, three components, the controls, the rest
    const struct {
        const char* name;
        std::size_t group;
    } kCases[] = {
        {"w", 0},
        {"plant.y", 0},  // the system's own connector, named as plant's output would be
        {"plant.x", 1},
        {"plant.der(x)", 1},
        {"pump.a.n", 2},  // the longest component name that fits
        {"pump.b.n", 3},
        {"pump.a", 3},
        {"pump", 5},
        {"plant.", 5},
        {"plantx.y", 5},
        {"_training.kept", 4},
        {"_trainingx", 5},
        {"", 5},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.group, GroupOf(groups, c.name)) << '"' << c.name << '"';
}

}  // namespace
}  // namespace gatehost
