/* Settings lookup for GPU host code, callable from C. */
#ifndef PARVELIN_SETTINGS_SETTINGS_C_H
#define PARVELIN_SETTINGS_SETTINGS_C_H

#ifdef __cplusplus
extern "C" {
#endif

/* The NUL-terminated value of `name` in the calling thread's current settings overlay, or NULL
 * when `name` is NULL or not UTF-8, no overlay is installed or the name is absent. The pointer
 * stays valid while that overlay remains installed and unchanged. Never fails otherwise. */
const char* settings_get_c(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* PARVELIN_SETTINGS_SETTINGS_C_H */
