// What a test may do to the machine it runs on.  Package builds run as an
// ordinary user, and a builder that is root must still not get mounts, so
// every test that needs another user, root or a mount asks here first and
// skips with the reason:
//
//     KT_NEEDS_OTHER_USER();   // before run_unprivileged or as_unprivileged
//     KT_NEEDS_ROOT(why);      // before what only root sees or may do
//     KT_NEEDS_MOUNTS();       // before mounting or making a mount namespace
//     KT_NEEDS_PROGRAM(name);  // before running a program the build may lack
//
// (The macros expand to GTEST_SKIP: for test bodies only.)
#pragma once

#include <string>

namespace kt
{

// Empty when a child of this process can become the unprivileged user
// (nobody/nogroup, no supplementary groups), which takes root or the
// capabilities to change ids; otherwise why not.  Found out once, by
// trying in a child.
const std::string &cannot_become_other_user();

// Empty when this process is root; otherwise "needs root " and `what`.
std::string not_root(const std::string &what);

// Empty when the test may mount file systems and make mount namespaces;
// otherwise why not.  KRAVN_TEST_MOUNTS=no in the environment (as the
// package build sets it) turns mounts off for root too.
const std::string &cannot_mount();

// Empty when `name` is an executable file in a directory of PATH;
// otherwise why the test cannot run it.  A clean build root holds only
// what the build depends on, and a test-only program may be left out.
std::string missing_program(const std::string &name);

} // namespace kt

#define KT_NEEDS_OTHER_USER()                                                                      \
    do {                                                                                           \
        if (const std::string &kt_why_ = ::kt::cannot_become_other_user(); !kt_why_.empty())       \
            GTEST_SKIP() << kt_why_;                                                               \
    } while (0)

#define KT_NEEDS_ROOT(what)                                                                        \
    do {                                                                                           \
        if (const std::string kt_why_ = ::kt::not_root(what); !kt_why_.empty())                    \
            GTEST_SKIP() << kt_why_;                                                               \
    } while (0)

#define KT_NEEDS_MOUNTS()                                                                          \
    do {                                                                                           \
        if (const std::string &kt_why_ = ::kt::cannot_mount(); !kt_why_.empty())                   \
            GTEST_SKIP() << kt_why_;                                                               \
    } while (0)

#define KT_NEEDS_PROGRAM(name)                                                                     \
    do {                                                                                           \
        if (const std::string kt_why_ = ::kt::missing_program(name); !kt_why_.empty())             \
            GTEST_SKIP() << kt_why_;                                                               \
    } while (0)
