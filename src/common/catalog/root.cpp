// The installation's fixed paths: the one place the root is compiled in.
// This file alone is built once per root; every other source of the
// library and the tool is the same for both.
#include "catalog.h"

#ifndef KRAVN_ROOT
#error "KRAVN_ROOT must name the installation root"
#endif

namespace catalog::paths
{
const char root[] = KRAVN_ROOT;
const char catalog_dir[] = KRAVN_ROOT "/quillmere/db";
const char images_dir[] = KRAVN_ROOT "/quillmere/db/images";
const char error_dir[] = KRAVN_ROOT "/quillmere/db/error";
const char restart_dir[] = KRAVN_ROOT "/quillmere/db/jobs/restart_alt";
const char idirstruct_file[] = KRAVN_ROOT "/quillmere/db/IDIRSTRUCT";
const char master_config_file[] = KRAVN_ROOT "/quillmere/master.conf";
const char bin_dir[] = KRAVN_ROOT "/quillmere/bin";
const char vault_sessions_dir[] = KRAVN_ROOT "/quillmere/vault/sessions";
const char var_dir[] = KRAVN_ROOT "/var";
const char global_dir[] = KRAVN_ROOT "/var/global";
const char tmp_dir[] = KRAVN_ROOT "/tmp";
const char config_parameters_file[] = KRAVN_ROOT "/tmp/config_parameters";
const char vm_conf_file[] = KRAVN_ROOT "/volmgr/vm.conf";
} // namespace catalog::paths
