#pragma once
// The backup span planner: decides which piece of a backup set (one destination drive each)
// every source file goes to, keeping folders together where they fit, honouring where older
// versions already live (homes and pins) and each piece's scope, and never planning more than
// fits: pieces on one volume share a budget, and every budget keeps 2 GiB free. Pure apart
// from measuring the destinations.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace fc::backupspan {

struct SpanItem {
  std::string rel;
  uint64_t size = 0;
  std::optional<int32_t> pin;
  bool replaceable = false;
};
struct SpanDestReq {
  std::string piece_id;
  std::string dest_root;
  std::string scope;
};
// Each record may arrive as an object or as an array of its fields in order.
void from_json(const json& j, SpanItem& it);
void from_json(const json& j, SpanDestReq& d);

// A destination as measured.
struct SpanDest {
  std::string piece_id;
  std::string scope;
  bool readable = false;
  std::optional<uint64_t> fsid;
  uint64_t free = 0;
  uint64_t block_size = 1;
  uint64_t overhead = 4096;
};

// Measures each destination (path policy, then space figures).
std::vector<SpanDest> measure(const std::vector<SpanDestReq>& dests);

// The plan for measured destinations; `homes` maps folder paths to piece indices.
ojson plan(const std::vector<SpanItem>& items, const std::vector<SpanDest>& dests, bool replace,
           const std::map<std::string, int64_t>& homes);

}  // namespace fc::backupspan
