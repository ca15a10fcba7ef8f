/* Compiled as C: proves the lookup header is valid C and callable from C code. */
#include <stddef.h>

#include "settings/settings_c.h"

const char* c_caller_lookup(const char* name) { return settings_get_c(name); }

int c_caller_null_name_gives_null(void) { return settings_get_c(NULL) == NULL; }
