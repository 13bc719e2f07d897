#pragma once
// The watcher of the volumes root, as start-up uses it.

namespace fc::watcher {

// Starts watching the volumes root for drives coming and going.
void start();

}  // namespace fc::watcher
