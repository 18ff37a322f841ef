// The names gatehost derives for the driver's entry points are the names the
// driver library exports, each for the very function of that name: the
// test resolves them in the built library and compares with the addresses
// that linking against the driver gives.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "deployment.h"
#include "entry_points.h"

namespace {

TEST(EntryPointNames, ResolveInTheDriverToTheFunctionsOfThoseNames) {
    void* library = dlopen(testsupport::kDriverLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();

    gatehost::DriverEntryPoints points;
    std::string missing = gatehost::ResolveEntryPoints(&points, [library](const std::string& name) {
        return reinterpret_cast<void (*)(void)>(dlsym(library, name.c_str()));
    });
    EXPECT_EQ(missing, "") << "entry points whose derived names the driver does not export";

    // The static_cast fails to compile when the host's signature and the
    // driver's header differ.
#define EXPECT_SAME_FUNCTION(name, signature, decorated)                                                  \
    EXPECT_EQ(reinterpret_cast<void*>(points.name),                                                     \
              reinterpret_cast<void*>(static_cast<std::add_pointer_t<signature>>(&::name)))            \
        << #name " resolved as " << gatehost::ExportedName<signature>(#name, decorated);
    GATEHOST_ENTRY_POINTS(EXPECT_SAME_FUNCTION)
#undef EXPECT_SAME_FUNCTION
    dlclose(library);
}

}  // namespace
