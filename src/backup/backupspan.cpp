/*
 * Decides which destination piece each backup file goes to, keeping folders whole where it can and
 * counting each file at its rounded-up size on disk. A request is parsed, its destinations are
 * measured into budgets, and one planner run returns the assignment with its totals as JSON; no
 * file is copied here. Within a run, pinned files draw on the budgets first, then whole folders
 * are placed from the top down, then the loose files of folders that had to be split. The steps
 * share the remaining budgets, so their order decides the result. A piece is identified throughout
 * by its position in the destination list.
 */
#include "backup/backupspan.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>
#include <set>

#include "commands/command.hpp"
#include "backup/backupcopy.hpp"
#include "common/utf8.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::backupspan {

// Accepts a compact array [rel, size, pin, replaceable] or an object with those keys. The last two
// may be missing or null and then keep the defaults of the struct; a missing rel or size throws.
void from_json(const json& j, SpanItem& it) {
  if (j.is_array()) {
    it.rel = j.at(0).get<std::string>();
    it.size = j.at(1).get<uint64_t>();
    if (j.size() > 2 && !j[2].is_null()) it.pin = j[2].get<int32_t>();
    if (j.size() > 3 && !j[3].is_null()) it.replaceable = j[3].get<bool>();
    return;
  }
  it.rel = j.at("rel").get<std::string>();
  it.size = j.at("size").get<uint64_t>();
  if (auto p = j.find("pin"); p != j.end() && !p->is_null()) it.pin = p->get<int32_t>();
  if (auto r = j.find("replaceable"); r != j.end() && !r->is_null()) it.replaceable = r->get<bool>();
}

void from_json(const json& j, SpanDestReq& d) {
  if (j.is_array()) {
    d.piece_id = j.at(0).get<std::string>();
    d.dest_root = j.at(1).get<std::string>();
    if (j.size() > 2 && !j[2].is_null()) d.scope = j[2].get<std::string>();
    return;
  }
  d.piece_id = j.at("piece_id").get<std::string>();
  d.dest_root = j.at("dest_root").get<std::string>();
  if (auto s = j.find("scope"); s != j.end() && !s->is_null()) d.scope = s->get<std::string>();
}

// Returns one entry per request in the same order, because pins and homes refer to pieces by
// position. A folder that is not writable or cannot be measured therefore stays in the list, with
// readable left unset.
std::vector<SpanDest> measure(const std::vector<SpanDestReq>& dests) {
  std::vector<SpanDest> out;
  for (const auto& d : dests) {
    SpanDest s;
    s.piece_id = d.piece_id;
    s.scope = d.scope;
    if (pathpolicy::assert_writable_dir(d.dest_root).ok()) {
      auto sp = backupcopy::space_at(d.dest_root);
      if (sp.ok()) {
        s.readable = true;
        s.free = sp->free;
        // cost_of divides by the block size, so a reported 0 is raised to 1.
        s.block_size = std::max<uint64_t>(sp->block_size, 1);
        s.fsid = sp->fsid;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Bytes kept free on every disk. A disk with 10737418240 bytes free gets a budget of 8589934592;
// one with no more than the reserve gets 0.
constexpr uint64_t kReserve = 2147483648ull;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Space a file takes: its size rounded up to whole blocks, plus the overhead. With 4096-byte
// blocks and no overhead, 5000 bytes become 2 blocks, 8192 bytes. The block size must not be 0.
uint64_t cost_of(uint64_t size, uint64_t block, uint64_t overhead) {
  uint64_t blocks = size / block + (size % block ? 1 : 0);
  // An overflowing product becomes UINT64_MAX, which fits nowhere, since each budget is at least
  // the reserve below that value.
  if (blocks > UINT64_MAX / block) return UINT64_MAX;
  return sat_add(blocks * block, overhead);
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The character after the prefix must be a slash, so scope "A/B" holds "A/B/x.mov" but not
// "A/Bc/x.mov". An empty scope holds everything.
bool file_inside(const std::string& rel, const std::string& scope) {
  return scope.empty() || (rel.size() > scope.size() && starts_with(rel, scope) && rel[scope.size()] == '/');
}
bool folder_inside(const std::string& p, const std::string& scope) {
  return scope.empty() || p == scope || (p.size() > scope.size() && starts_with(p, scope) && p[scope.size()] == '/');
}
// True when the scope begins somewhere below folder p, as "A/B" does below "A". Such a folder
// can't go whole onto that piece, because part of it may lie outside the scope.
bool scope_strictly_inside(const std::string& scope, const std::string& p) {
  if (p.empty()) return !scope.empty();
  return scope.size() > p.size() && starts_with(scope, p) && scope[p.size()] == '/';
}

// The folder tree of the items. Its depth is set by the page's paths, so every walk of it is
// iterative (an explicit stack), freeing included.
struct Node {
  std::map<std::string, std::unique_ptr<Node>> children;
  std::vector<size_t> items;
  // Count, bytes and costs cover the whole subtree, so a folder can be tested against a budget
  // without walking it. Costs holds one sum per cost class.
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::vector<uint64_t> costs;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    // Children are moved out before their parent is destroyed, so each nested destructor finds an
    // empty map and does not recurse.
    auto detach = [&](Node& n) {
      for (auto& [_, c] : n.children) pending.push_back(std::move(c));
      n.children.clear();
    };
    detach(*this);
    while (!pending.empty()) {
      std::unique_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      detach(*n);
    }
  }

  template <class F>
  void each_file(F&& f) const {
    std::vector<const Node*> stack{this};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      for (size_t i : n->items) f(i);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->second.get());
    }
  }
};

// Folders in depth-first pre-order (a folder before its contents, siblings by name), each with
// its path; `visit` answers whether to go into the folder's children.
template <class F>
void each_folder(const Node& root, F&& visit) {
  // Children are pushed in reverse, so the stack yields them in name order.
  std::vector<std::pair<const Node*, std::string>> stack;
  stack.emplace_back(&root, std::string());
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    if (!visit(*node, path)) continue;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      stack.emplace_back(it->second.get(), path.empty() ? it->first : path + "/" + it->first);
  }
}

struct Left {
  uint64_t files = 0, bytes = 0, largest = 0;
  std::optional<std::string> largest_rel;
  std::vector<std::string> sample;
  void add(const std::string& rel, uint64_t size) {
    // The first file is taken even at size 0, so largest_rel is set whenever files is not 0. On a
    // tie the earlier file stays.
    if (files == 0 || size > largest) {
      largest = size;
      largest_rel = rel;
    }
    ++files;
    bytes = sat_add(bytes, size);
    if (sample.size() < 200) sample.push_back(rel);
  }
  ojson to_record() const {
    ojson j;
    j["files"] = files;
    j["bytes"] = bytes;
    j["largest"] = largest;
    j["largest_rel"] = opt(largest_rel);
    j["sample"] = sample;
    return j;
  }
};

// Holds references to its inputs, which must outlive it, and appends to its tables as it works, so
// an instance serves a single run.
class Planner {
 public:
  Planner(const std::vector<SpanItem>& items, const std::vector<SpanDest>& dests, bool replace,
          const std::map<std::string, int64_t>& homes)
      : items_(items), dests_(dests), replace_(replace), homes_(homes) {}

  ojson run() {
    const size_t n = dests_.size();
    // cost classes
    for (const auto& d : dests_) {
      // Pieces with equal block size and overhead share a cost class, so folder sums are kept once
      // per class instead of once per piece.
      auto key = std::make_pair(d.block_size, d.overhead);
      auto it = std::find(classes_.begin(), classes_.end(), key);
      if (it == classes_.end()) {
        class_of_.push_back(classes_.size());
        classes_.push_back(key);
      } else {
        class_of_.push_back(static_cast<size_t>(it - classes_.begin()));
      }
    }
    // budgets
    for (size_t i = 0; i < n; ++i) {
      const auto& d = dests_[i];
      uint64_t b = d.readable && d.free > kReserve ? d.free - kReserve : 0;
      std::optional<size_t> joined;
      // Readable pieces on the same file system draw on one budget, so the same free space is not
      // promised twice. If their measurements differ, the smaller counts. An unreadable piece gets
      // an entry of its own with budget 0.
      if (d.readable)
        for (size_t k = 0; k < i; ++k)
          if (dests_[k].readable && dests_[k].fsid == d.fsid) {
            joined = disk_of_[k];
            break;
          }
      if (joined) {
        disk_of_.push_back(*joined);
        budget_[*joined] = std::min(budget_[*joined], b);
      } else {
        disk_of_.push_back(budget_.size());
        budget_.push_back(b);
      }
    }
    // Kept for the report, since placing files lowers budget_.
    initial_ = budget_;

    assign_.assign(items_.size(), -1);
    std::vector<size_t> order(items_.size());
    std::iota(order.begin(), order.end(), 0);
    // Only indices are sorted, so assign_ still follows the input order, with -1 for a file that
    // has no place.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items_[a].rel < items_[b].rel; });

    root_.costs.assign(classes_.size(), 0);
    uint64_t replaced = 0, replaced_bytes = 0, left = 0, no_room = 0, elsewhere = 0;
    for (size_t i : order) {
      const SpanItem& it = items_[i];
      // Pinned files never enter the folder tree. One may be replaced only on its own piece, and
      // it ends in exactly one count: elsewhere, replaced, no_room or left.
      if (it.pin) {
        int32_t p = *it.pin;
        if (p < 0 || static_cast<size_t>(p) >= n) {
          ++elsewhere;
          continue;
        }
        size_t h = static_cast<size_t>(p);
        if (replace_ && it.replaceable && dests_[h].readable && file_inside(it.rel, dests_[h].scope)) {
          uint64_t c = cost(i, h);
          if (fits(h, c)) {
            take(h, c);
            assign_[i] = p;
            ++replaced;
            replaced_bytes = sat_add(replaced_bytes, it.size);
          } else {
            ++no_room;
          }
        } else {
          ++left;
        }
        continue;
      }
      Node* node = &root_;
      // The file is added to each folder on its path: "A/B/x.mov" counts in the top level, "A" and
      // "A/B", but is listed as an item of "A/B" alone.
      add_to(*node, i);
      size_t start = 0;
      for (;;) {
        size_t slash = it.rel.find('/', start);
        if (slash == std::string::npos) break;
        std::string name = it.rel.substr(start, slash - start);
        auto& child = node->children[name];
        if (!child) {
          child = std::make_unique<Node>();
          child->costs.assign(classes_.size(), 0);
        }
        node = child.get();
        add_to(*node, i);
        start = slash + 1;
      }
      node->items.push_back(i);
    }

    place_whole(root_);

    std::stable_sort(leftovers_.begin(), leftovers_.end(),
                     [&](size_t a, size_t b) { return items_[a].rel < items_[b].rel; });
    for (size_t i : leftovers_) place_leftover(i);

    std::vector<uint64_t> files(n, 0), bytes(n, 0);
    uint64_t placed_files = 0, placed_bytes = 0;
    Left dnf, oos;
    for (size_t i : order) {
      const SpanItem& it = items_[i];
      if (assign_[i] >= 0) {
        size_t p = static_cast<size_t>(assign_[i]);
        ++files[p];
        bytes[p] = sat_add(bytes[p], it.size);
        ++placed_files;
        placed_bytes = sat_add(placed_bytes, it.size);
      } else if (!it.pin) {
        bool in_scope = false;
        for (const auto& d : dests_)
          if (d.readable && file_inside(it.rel, d.scope)) in_scope = true;
        (in_scope ? dnf : oos).add(it.rel, it.size);
      }
    }

    ojson pieces = ojson::array();
    for (size_t i = 0; i < n; ++i) {
      ojson p;
      p["piece_id"] = dests_[i].piece_id;
      p["files"] = files[i];
      p["bytes"] = bytes[i];
      p["free_before"] = dests_[i].readable ? dests_[i].free : 0;
      p["budget"] = dests_[i].readable ? initial_[disk_of_[i]] : 0;
      p["readable"] = dests_[i].readable;
      ojson shares = ojson::array();
      for (size_t k = 0; k < n; ++k)
        if (k != i && dests_[i].readable && dests_[k].readable && disk_of_[k] == disk_of_[i])
          shares.push_back(dests_[k].piece_id);
      p["shares_disk_with"] = std::move(shares);
      pieces.push_back(std::move(p));
    }

    split_walk(root_);

    ojson out;
    out["pieces"] = std::move(pieces);
    out["assign"] = assign_;
    out["placed_files"] = placed_files;
    out["placed_bytes"] = placed_bytes;
    out["does_not_fit"] = dnf.to_record();
    out["out_of_scope"] = oos.to_record();
    ojson ch;
    ch["replaced"] = replaced;
    ch["replaced_bytes"] = replaced_bytes;
    ch["left"] = left;
    ch["no_room"] = no_room;
    ch["elsewhere"] = elsewhere;
    out["changed"] = std::move(ch);
    out["split_manifests"] = split_list_;
    out["split_manifests_total"] = split_total_;
    return out;
  }

 private:
  uint64_t cost(size_t item, size_t piece) const {
    const auto& c = classes_[class_of_[piece]];
    return cost_of(items_[item].size, c.first, c.second);
  }
  bool fits(size_t piece, uint64_t c) const { return budget_[disk_of_[piece]] >= c; }
  void take(size_t piece, uint64_t c) {
    uint64_t& b = budget_[disk_of_[piece]];
    b = b > c ? b - c : 0;
  }
  void add_to(Node& node, size_t i) {
    ++node.count;
    node.bytes = sat_add(node.bytes, items_[i].size);
    for (size_t k = 0; k < classes_.size(); ++k)
      node.costs[k] = sat_add(node.costs[k], cost_of(items_[i].size, classes_[k].first, classes_[k].second));
  }
  bool usable_piece(int64_t p) const {
    return p >= 0 && static_cast<size_t>(p) < dests_.size() && dests_[static_cast<size_t>(p)].readable;
  }

  // Tells whether a folder below this path has a usable home on another piece, in which case the
  // path must be split to honour it. The map is sorted, so the keys under "A/" are contiguous and
  // the scan stops at the first other key. Homes that are unreadable or outside their piece's
  // scope are ignored.
  bool homed_elsewhere_below(const std::string& path, size_t piece) const {
    std::string prefix = path.empty() ? "" : path + "/";
    for (auto it = homes_.lower_bound(prefix); it != homes_.end(); ++it) {
      const std::string& k = it->first;
      if (!starts_with(k, prefix)) break;
      if (k == path || k.empty()) continue;
      if (!usable_piece(it->second)) continue;
      size_t h = static_cast<size_t>(it->second);
      if (!folder_inside(k, dests_[h].scope)) continue;
      if (h != piece) return true;
    }
    return false;
  }

  // The caller must already have compared the cost with the budget.
  void place_on(const Node& node, size_t p) {
    take(p, node.costs[class_of_[p]]);
    node.each_file([&](size_t i) { assign_[i] = static_cast<int32_t>(p); });
  }

  // Where a folder goes: wholly onto one piece (true), or split (false): its files join the
  // leftovers and each of its folders is decided in turn.
  bool first_fit(const Node& node, const std::string& path) {
    // Pieces are tried in list order. An earlier piece whose scope starts below this folder forces
    // a split before later pieces are tried, so that it gets its part first. A piece that is too
    // small or does not cover the folder is merely passed over.
    for (size_t p = 0; p < dests_.size(); ++p) {
      if (!dests_[p].readable) continue;
      if (scope_strictly_inside(dests_[p].scope, path)) return false;
      if (!folder_inside(path, dests_[p].scope) || node.costs[class_of_[p]] > budget_[disk_of_[p]]) continue;
      if (homed_elsewhere_below(path, p)) return false;
      place_on(node, p);
      return true;
    }
    return false;
  }

  bool place_one(const Node& node, const std::string& path) {
    // A folder with a usable home goes there or is split; it does not move whole to another piece
    // for lack of room. Without a usable home it takes the first fit.
    auto h_it = homes_.find(path);
    if (h_it == homes_.end()) return !dests_.empty() && first_fit(node, path);
    int64_t hv = h_it->second;
    if (!usable_piece(hv) || !folder_inside(path, dests_[static_cast<size_t>(hv)].scope)) return first_fit(node, path);
    size_t h = static_cast<size_t>(hv);
    for (size_t p = 0; p < h; ++p)
      if (dests_[p].readable && scope_strictly_inside(dests_[p].scope, path)) return false;
    if (node.costs[class_of_[h]] > budget_[disk_of_[h]]) return false;
    if (homed_elsewhere_below(path, h)) return false;
    place_on(node, h);
    return true;
  }

  // With budgets 100 and 60 and folders A costing 80 and B costing 50, the top level costs 130 and
  // is split. A goes to piece 0, leaving 20, and B then goes to piece 1, leaving 10.
  void place_whole(const Node& root) {
    each_folder(root, [&](const Node& node, const std::string& path) {
      if (node.count == 0 || place_one(node, path)) return false;
      for (size_t i : node.items) leftovers_.push_back(i);
      return true;
    });
  }

  void place_leftover(size_t i) {
    const SpanItem& it = items_[i];
    auto usable_for_file = [&](int64_t p) {
      return usable_piece(p) && file_inside(it.rel, dests_[static_cast<size_t>(p)].scope);
    };
    // folders above the file, nearest first, the top level last
    std::string folder = it.rel;
    for (;;) {
      size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
      auto h = homes_.find(folder);
      if (h != homes_.end() && usable_for_file(h->second)) {
        size_t p = static_cast<size_t>(h->second);
        uint64_t c = cost(i, p);
        if (fits(p, c)) {
          take(p, c);
          assign_[i] = static_cast<int32_t>(p);
          return;
        }
        // The nearest usable home is full, so homes further up are not tried and the search by
        // list order takes over.
        break;
      }
      if (folder.empty()) break;
    }
    for (size_t p = 0; p < dests_.size(); ++p) {
      if (!usable_for_file(static_cast<int64_t>(p))) continue;
      uint64_t c = cost(i, p);
      if (fits(p, c)) {
        take(p, c);
        assign_[i] = static_cast<int32_t>(p);
        return;
      }
    }
  }

  void split_walk(const Node& root) {
    each_folder(root, [&](const Node& node, const std::string& path) {
      bool manifest = false;
      for (size_t i : node.items) {
        const std::string& rel = items_[i].rel;
        size_t slash = rel.rfind('/');
        std::string name = ascii_lower(slash == std::string::npos ? rel : rel.substr(slash + 1));
        // The length test keeps size() - 4 from wrapping below zero for short names.
        if (name.size() > 3 && name.compare(name.size() - 4, 4, ".mhl") == 0) manifest = true;
      }
      for (const auto& [name, _] : node.children) {
        if (iequals_ascii(name, "ascmhl")) manifest = true;
      }
      if (manifest) {
        std::set<int32_t> pieces;
        // Files without a place are skipped, so a folder counts as split only when its placed
        // files lie on two or more pieces. Pinned files are not in the tree and do not count.
        node.each_file([&](size_t i) {
          if (assign_[i] >= 0) pieces.insert(assign_[i]);
        });
        if (pieces.size() > 1) {
          ++split_total_;
          // The list stops at 50 folders while the total goes on counting.
          if (split_list_.size() < 50) split_list_.push_back(path.empty() ? "the top level" : path);
        }
      }
      return true;
    });
  }

  const std::vector<SpanItem>& items_;
  const std::vector<SpanDest>& dests_;
  bool replace_;
  const std::map<std::string, int64_t>& homes_;
  std::vector<std::pair<uint64_t, uint64_t>> classes_;
  std::vector<size_t> class_of_, disk_of_;
  std::vector<uint64_t> budget_, initial_;
  std::vector<int32_t> assign_;
  Node root_;
  std::vector<size_t> leftovers_;
  std::vector<std::string> split_list_;
  uint64_t split_total_ = 0;
};

app::CommandResult plan_cmd(const app::Call& c) {
  auto items = c.arg<std::vector<SpanItem>>("items");
  auto dests = c.arg<std::vector<SpanDestReq>>("dests");
  auto replace = c.arg<bool>("replace");
  auto homes_j = c.arg<std::optional<json>>("homes");
  std::map<std::string, int64_t> homes;
  if (homes_j) {
    if (!homes_j->is_object()) throw app::ArgError{"homes", "invalid type: expected a map"};
    for (auto it = homes_j->begin(); it != homes_j->end(); ++it) {
      // Only the type is checked here; an index out of range is accepted and later treated as no
      // usable home.
      if (!it->is_number_integer()) throw app::ArgError{"homes", "invalid type: expected an integer piece index"};
      homes[it.key()] = it->get<int64_t>();
    }
  }
  return json(plan(items, measure(dests), replace, homes));
}

}  // namespace

ojson plan(const std::vector<SpanItem>& items, const std::vector<SpanDest>& dests, bool replace,
           const std::map<std::string, int64_t>& homes) {
  return Planner(items, dests, replace, homes).run();
}

FC_COMMANDS({{"plan_backup_span", plan_cmd, app::kBackground}});

}  // namespace fc::backupspan
