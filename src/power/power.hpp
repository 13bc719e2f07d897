#pragma once
// The keep-awake assertion: reference-counted holds that keep the machine and its disks from
// idle sleep while a drive is read or written. The first hold starts the system's keep-awake
// (an activity and a keep-awake child), the last release ends both. Each begin must be paired
// with one end by its caller. Safe to call from any thread.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/keep_awake.hpp"

namespace fc::power {

void power_assert_begin();
void power_assert_end();
// True while any hold exists.
bool is_held();

// Holds taken by a page through the commands are counted per window: a window can release
// only its own, and every hold of a page that is rebuilt, reloaded or dies is released here
// (a crashed page cannot keep the machine awake). Returns how many were released.
unsigned release_window_holds(const std::string& window);
unsigned window_holds(const std::string& window);

namespace detail {
// Replaces the system side (tests); null restores the real one. Only with no hold active.
void set_system(std::unique_ptr<platform::KeepAwakeSystem> sys);
// The recorded keep-awake child, if any.
std::optional<pid_t> child_pid();
unsigned count();
}  // namespace detail

}  // namespace fc::power
