#pragma once
// The pieces of the name search shared by its two forms: the search of a held tree and the
// first search of a stored file, answered from the text while no tree is held yet. Both must
// give the same answer byte for byte, so they share the match rule, the ranking of the kept
// matches and the JSON of the answer's nodes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/localscan.hpp"

namespace fc::localscan::detail {

// The query lower-cased and split at runs of white space; no empty terms.
std::vector<std::string> search_terms(std::string_view query);

// A file matches when one term is in its lower-cased name and every term is in its lower-cased
// position path; `path` ends with "/" + the name, which starts at `name_at`.
bool file_matches(const std::string& path, size_t name_at, const std::vector<std::string>& terms);

// A file named "._..." (a resource-fork companion) is never searched.
inline bool hidden_pair(NodeKind kind, std::string_view name) {
  return kind == NodeKind::File && name.size() >= 2 && name[0] == '.' && name[1] == '_';
}

inline uint64_t size_of(const ScanNode& n) { return n.has(ScanNode::kHasSize) ? n.size : 0; }
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The file OutNode of a node whose texts are given.
void write_file_json(std::string& out, const ScanNode& n, std::string_view name, std::string_view checksum,
                     std::string_view algo);
// `{"name":..,"kind":"directory"[,"unreadable":b],"children":[` of a folder.
void write_folder_json_head(std::string& out, const ScanNode& n, std::string_view name);
// The SearchResult around a pruned tree (none: JSON null).
std::string search_answer(const std::string* tree, uint64_t total, uint64_t bytes);

// Hits are kept by size, larger first, and of equal sizes the earlier in tree order (the
// pre-order index is the order of position paths).
struct Hit {
  uint64_t size;
  uint32_t node;
  uint32_t slot = 0;  // the caller's record of the hit
};
inline bool better(const Hit& a, const Hit& b) { return a.size != b.size ? a.size > b.size : a.node < b.node; }

// The matches of one part of a search: counts, and the best `limit` hits as a heap whose top is
// the worst kept. `add` answers the slot the hit takes (a new one, or that of the hit it put
// out), or -1 when it is not kept.
struct SearchPart {
  uint64_t total = 0, bytes = 0;
  std::vector<Hit> kept;

  long add(Hit h, size_t limit) {
    total++;
    bytes = sat_add(bytes, h.size);
    if (kept.size() < limit) {
      h.slot = static_cast<uint32_t>(kept.size());
      kept.push_back(h);
      std::push_heap(kept.begin(), kept.end(), better);
      return h.slot;
    }
    if (!kept.empty() && better(h, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), better);
      h.slot = kept.back().slot;
      kept.back() = h;
      std::push_heap(kept.begin(), kept.end(), better);
      return h.slot;
    }
    return -1;
  }
};

}  // namespace fc::localscan::detail
