// Helpers shared by the stand-in's tests: a temporary working directory
// and a scoped thread locale.
#pragma once

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Changes into a folder for the life of the object and back afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& folder) {
        char previous[4096];
        previous_ = getcwd(previous, sizeof previous) != nullptr ? previous : "/";
        EXPECT_EQ(chdir(folder.c_str()), 0) << "cannot change into " << folder;
    }
    ~WorkingDirectory() { EXPECT_EQ(chdir(previous_.c_str()), 0); }

private:
    std::string previous_;
};

// A fresh folder under TMPDIR, removed with everything in it afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/win32test.XXXXXX";
        path_ = mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
        EXPECT_FALSE(path_.empty()) << "cannot create a temporary folder";
    }
    ~TemporaryFolder() {
        if (!path_.empty()) {
            EXPECT_EQ(system(("rm -rf '" + path_ + "'").c_str()), 0);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes the calling thread use a locale (LC_ALL) until the object goes.
class ThreadLocale {
public:
    explicit ThreadLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, locale_t{})) {
        EXPECT_NE(locale_, locale_t{}) << "locale " << name << " is not installed";
        previous_ = uselocale(locale_ != locale_t{} ? locale_ : LC_GLOBAL_LOCALE);
    }
    ~ThreadLocale() {
        uselocale(previous_);
        if (locale_ != locale_t{}) freelocale(locale_);
    }

private:
    locale_t locale_;
    locale_t previous_;
};
