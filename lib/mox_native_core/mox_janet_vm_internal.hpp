#pragma once
// The VM record as the mox/* natives see it. Natives find their VM through
// mox_janet_active_vm(), which every operation of the host sets around its Janet code.

#include <janet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "mox_native_core/mox_janet_vm.hpp"

// Held for a few loads and stores only, never while Janet code runs.
struct Mox_spin_lock {
  std::atomic<uint32_t> held{0};
  void lock() {
    while (held.exchange(1, std::memory_order_acquire) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }
  void unlock() { held.store(0, std::memory_order_release); }
};

struct mox_janet_vm {
  JanetTable* core_env = nullptr;  // the thread's core environment
  JanetTable* mox_env = nullptr;   // natives, __mox_states__ and the prelude; proto core_env
  JanetTable* main_env = nullptr;  // the program's definitions; proto mox_env
  JanetTable* states_tbl = nullptr;  // survives every reload
  JanetTable* base_env = nullptr;    // mox_env's bindings before the prelude
  JanetVM* jvm = nullptr;            // target of interrupts; null once destroyed
  Mox_spin_lock interrupt_lock;      // guards jvm and interrupted
  uint32_t interrupted = 0;
  std::string default_sock;
  std::string ctl_sock;
  std::function<std::string()> ctl_sock_source;  // consulted when ctl_sock is empty
  std::string root_dir;
  std::string current_source;  // last evaluated path that does not begin with "<"
  std::string vm_name;
  int32_t vm_id = 0;
  int32_t domain_id = 0;
  int rendered_during_op = 0;  // set by the drawing natives
  std::atomic<uint32_t> hook_mask{0};
  Mox_spin_lock managed_lock;  // guards the three managed fields
  int managed_count = 0;
  int32_t managed_ids[MOX_JANET_MAX_MANAGED] = {};
  char managed_titles[MOX_JANET_MAX_MANAGED][MOX_JANET_TITLE_BYTES] = {};
};

// The VM whose operation runs on this thread, or null.
mox_janet_vm* mox_janet_active_vm();

// Drawing natives call this so that the host does not render again after the operation.
inline void mox_janet_note_rendered(mox_janet_vm* vm) {
  if (vm) vm->rendered_during_op = 1;
}
