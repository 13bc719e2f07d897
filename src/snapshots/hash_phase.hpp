#pragma once
// Between the walk and the hashing phase of a deep verification (snapshot.cpp, hash.cpp).
#include <sys/types.h>

#include <optional>
#include <string>

#include "snapshots/snapshot.hpp"

namespace fc::snapshot::internal {

// Checksums every file of r.tree below `root` and folds the outcomes into r: checksums and
// dataless marks on the nodes, the unreadable, removed and changed lists, datalessCount,
// resumedCount, serialCount and volumeGone. `dev` is the walked folder's device when known.
void run_hash_phase(SnapshotResult& r, const std::string& root, std::optional<dev_t> dev, uint32_t workers,
                    Resume* resume, bool emit_progress, uint64_t gen);

// Appends a path to a problem list while it holds fewer than 200.
void push_capped(std::vector<std::string>& list, const std::string& p);

}  // namespace fc::snapshot::internal
