// The subcommands' run functions, one per row of the command table in
// kravncat.cpp; each is defined in the file of its family.
#pragma once

#include "cli.h"

namespace kravncat
{

int cmd_start_backup(const cli::Command &, int, char **);   // selection.cpp
int cmd_image_list(const cli::Command &, int, char **);     // image_lists.cpp
int cmd_check_large(const cli::Command &, int, char **);    // image_lists.cpp
int cmd_classify(const cli::Command &, int, char **);       // names.cpp
int cmd_idirstruct(const cli::Command &, int, char **);     // names.cpp
int cmd_sample(const cli::Command &, int, char **);         // sample.cpp
int cmd_verify(const cli::Command &, int, char **);         // verify.cpp
int cmd_locks(const cli::Command &, int, char **);          // locks.cpp
int cmd_lock(const cli::Command &, int, char **);           // lock.cpp
int cmd_image_lock(const cli::Command &, int, char **);     // lock.cpp
int cmd_backup(const cli::Command &, int, char **);         // backup.cpp
int cmd_verify_archive(const cli::Command &, int, char **); // verify_archive.cpp
int cmd_restore(const cli::Command &, int, char **);        // restore.cpp

} // namespace kravncat
