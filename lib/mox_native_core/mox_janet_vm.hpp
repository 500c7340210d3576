#pragma once
// The embedded Janet host: one Janet program per mox_janet_vm, with its own environments,
// live-reload state, hooks and managed-panel table.
//
// C-level services: return codes are 0 for success, -1 for a missing VM, code or name, a
// failed hook or an arity mismatch, 1 from a hook call whose hook is not defined, Janet's
// error flags from an evaluation (1 runtime, 2 compile, 4 parse, OR-ed), and -2 when an
// interrupt stopped an operation that would otherwise have succeeded. Output texts are
// malloc'd, NUL-terminated and freed by the caller; every output pointer is set to null
// first.
//
// A VM is created, used and destroyed on one thread. Only mox_janet_vm_interrupt, the
// hook mask and the managed-panel reads may be called from other threads.

#include <cstddef>
#include <cstdint>

extern "C" {

struct mox_janet_vm;

// Hook mask bits: which hooks the program defines as functions.
enum : int {
  MOX_JANET_HOOK_RENDER = 1,
  MOX_JANET_HOOK_ON_EXEC = 2,
  MOX_JANET_HOOK_ON_PLUMB = 4,
  MOX_JANET_HOOK_ON_TICK = 8,
  MOX_JANET_HOOK_ON_RELOAD = 16,
};

// Panels one VM can manage, and the bytes of one stored title with its NUL.
inline constexpr int MOX_JANET_MAX_MANAGED = 32;
inline constexpr int MOX_JANET_TITLE_BYTES = 128;
// String arguments a hook receives at most.
inline constexpr int MOX_JANET_MAX_HOOK_ARGS = 16;

// The version of the Janet runtime built in.
const char* mox_janet_version(void);

// A new VM on this thread, or null when the runtime cannot start. default_sock is the panel
// socket its library uses by default (null: ""); root_dir null or empty means ".".
mox_janet_vm* mox_janet_vm_create(const char* default_sock, const char* root_dir);
// Null is ignored. Destroying the thread's last VM ends the thread's Janet runtime.
void mox_janet_vm_destroy(mox_janet_vm* vm);

// Evaluates code in the main environment. A transactional evaluation compiles into a fresh
// environment over it and merges only on success; it then runs on-reload and, unless the
// code already drew, render. On failure the previous definitions, managed panels and
// opened titles stay.
int mox_janet_vm_eval(mox_janet_vm* vm, const char* code, size_t code_len, const char* source,
                      int transactional, char** out_stdout, char** out_stderr, char** out_value);

// Calls the hook `name` with at most 16 of the string arguments (a null element counts as
// ""). With pass_default_state and no arguments the primary state is passed instead. An
// on-exec whose first argument begins with "@ui:" goes to the prelude's widget dispatcher.
int mox_janet_vm_call_hook(mox_janet_vm* vm, const char* name, int pass_default_state, int argc,
                           const char* const* argv, char** out_stdout, char** out_stderr,
                           char** out_value);

// Evaluates code in the main environment and marshals the result (no cycles allowed).
// out_bytes stays null when the image is empty.
int mox_janet_vm_eval_marshal(mox_janet_vm* vm, const char* code, size_t code_len,
                              uint8_t** out_bytes, size_t* out_len, char** out_stderr);

// The hook mask after the last successful evaluation; 0 for null.
int mox_janet_vm_hook_mask(const mox_janet_vm* vm);
// Asks the running (or the next) operation to stop; returns at once. Any thread.
void mox_janet_vm_interrupt(mox_janet_vm* vm);
// Records the VM's identity for its library; null texts are stored as "".
void mox_janet_vm_set_context(mox_janet_vm* vm, const char* ctl_sock, int32_t vm_id,
                              int32_t domain_id, const char* vm_name);

int mox_janet_vm_managed_count(mox_janet_vm* vm);
// 0 when idx is out of range.
int32_t mox_janet_vm_managed_id(mox_janet_vm* vm, int idx);
// A pointer into the VM's storage, valid until the table changes; "" when out of range.
const char* mox_janet_vm_managed_title(mox_janet_vm* vm, int idx);
// Copies min(count, max) ids and 128-byte titles; either output may be null.
int mox_janet_vm_snapshot_managed(mox_janet_vm* vm, int32_t* ids_out,
                                  char (*titles_out)[MOX_JANET_TITLE_BYTES], int max);

// Formats Janet source with the prelude's mox/format on the thread's active VM, or on a
// temporary one. 0 with out_formatted, or -1 with out_err.
int mox_janet_format(const char* src, size_t len, int trailing_newline, char** out_formatted,
                     char** out_err);

}  // extern "C"
