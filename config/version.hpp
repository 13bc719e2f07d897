#pragma once
// The program's version: the configuration's identity, every answer's `agentVersion` (and so
// the creator tool of the lists the pages write) and the shell's version all read this one.
namespace fc::config {
inline constexpr const char kVersion[] = "1.0.37";
}  // namespace fc::config
