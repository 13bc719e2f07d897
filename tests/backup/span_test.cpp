// The span planner: budgets per disk, whole folders, homes, pins, scopes and split manifests.
#include <gtest/gtest.h>

#include "backup/backupspan.hpp"
#include "backup_env.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::backupspan;

namespace {

constexpr uint64_t GiB = 1073741824ull;
constexpr uint64_t MiB = 1048576ull;

SpanDest dest(const std::string& id, uint64_t free, uint64_t fsid, const std::string& scope = "") {
  SpanDest d;
  d.piece_id = id;
  d.scope = scope;
  d.readable = true;
  d.fsid = fsid;
  d.free = free;
  d.block_size = 4096;
  return d;
}
SpanItem item(const std::string& rel, uint64_t size, std::optional<int32_t> pin = {}, bool replaceable = false) {
  return SpanItem{rel, size, pin, replaceable};
}
std::vector<int> assigned(const ojson& plan) { return plan.at("assign").get<std::vector<int>>(); }

}  // namespace

TEST(SpanPlanner, BudgetsAndCosts) {
  // Two pieces on one volume share the smaller budget.
  auto p = plan({item("a", MiB)}, {dest("A", 10 * GiB, 7), dest("B", 6 * GiB, 7), dest("C", GiB, 8)}, false, {});
  EXPECT_EQ(p.at("pieces")[0].at("budget"), 4 * GiB);
  EXPECT_EQ(p.at("pieces")[1].at("budget"), 4 * GiB);
  EXPECT_EQ(p.at("pieces")[0].at("shares_disk_with"), ojson::array({"B"}));
  EXPECT_EQ(p.at("pieces")[1].at("shares_disk_with"), ojson::array({"A"}));
  EXPECT_EQ(p.at("pieces")[2].at("budget"), 0);  // under 2 GiB free: nothing goes there
  EXPECT_EQ(p.at("pieces")[0].at("free_before"), 10 * GiB);

  // Block-rounded costs plus 4096: 1 byte and 4096 bytes cost 8192, an empty file 4096.
  struct Case {
    uint64_t extra_free;
    std::vector<uint64_t> sizes;
    std::vector<int> expect;
  } cases[] = {{8192, {1, 1}, {0, -1}},
               {8192, {4096, 0}, {0, -1}},
               {8192 + 4096, {4096, 0}, {0, 0}},
               {4096, {0, 0}, {0, -1}},
               {0, {0}, {-1}}};
  for (const auto& c : cases) {
    std::vector<SpanItem> items;
    for (size_t i = 0; i < c.sizes.size(); ++i) items.push_back(item("f" + std::to_string(i), c.sizes[i]));
    auto r = plan(items, {dest("A", 2 * GiB + c.extra_free, 1)}, false, {});
    EXPECT_EQ(assigned(r), c.expect) << c.extra_free;
  }
  // Sums saturate instead of wrapping.
  auto huge = plan({item("x/a", UINT64_MAX), item("x/b", UINT64_MAX)}, {dest("A", UINT64_MAX, 1)}, false, {});
  EXPECT_EQ(huge.at("does_not_fit").at("bytes"), UINT64_MAX);
  EXPECT_EQ(huge.at("does_not_fit").at("largest_rel"), "x/a");
}

TEST(SpanPlanner, FoldersStayTogetherWhereTheyFit) {
  std::vector<SpanItem> items = {item("A/1", 400 * MiB), item("A/2", 400 * MiB), item("B/1", 900 * MiB),
                                 item("B/2", 900 * MiB), item("top", MiB)};
  // A fits on the first piece and goes there whole although the second has more room; B fits
  // nowhere whole and is split file by file.
  auto p = plan(items, {dest("P0", 2 * GiB + GiB, 1), dest("P1", 2 * GiB + 1200 * MiB, 2)}, false, {});
  EXPECT_EQ(assigned(p), (std::vector<int>{0, 0, 1, -1, 0}));
  EXPECT_EQ(p.at("does_not_fit").at("files"), 1);
  EXPECT_EQ(p.at("placed_files"), 4);
  EXPECT_EQ(p.at("pieces")[0].at("files"), 3);
}

TEST(SpanPlanner, HomesAndScopes) {
  std::vector<SpanItem> items = {item("Day1/own.mov", 100 * MiB), item("Day1/CamA/1", 600 * MiB),
                                 item("Day1/CamB/1", 600 * MiB), item("Day2/x", MiB), item("Other/x", MiB)};
  // Day1 is homed on piece 1, which cannot hold it whole: it is split, CamB follows its own
  // home, CamA goes first fit, and Day1's own file goes to its nearest home.
  auto p = plan(items, {dest("P0", 2 * GiB + GiB, 1), dest("P1", 2 * GiB + 800 * MiB, 2)}, false,
                {{"Day1", 1}, {"Day1/CamB", 1}});
  EXPECT_EQ(assigned(p), (std::vector<int>{1, 0, 1, 0, 0}));

  // A sub-folder homed on another piece splits its parent so that it can stay home.
  auto q = plan({item("D/a", MiB), item("D/S/b", MiB)}, {dest("P0", 10 * GiB, 1), dest("P1", 10 * GiB, 2)}, false,
                {{"D/S", 1}});
  EXPECT_EQ(assigned(q), (std::vector<int>{0, 1}));

  // Scopes: a file outside every readable scope is out of scope; inside one but without room
  // it does not fit.
  SpanDest unreadable;
  unreadable.piece_id = "U";
  unreadable.scope = "Else";
  auto s = plan({item("Cards/a", MiB), item("Else/b", MiB), item("Cards/big", 3 * GiB), item("Rest/c", MiB)},
                {dest("P0", 3 * GiB, 1, "Cards"), unreadable}, false, {});
  EXPECT_EQ(assigned(s), (std::vector<int>{0, -1, -1, -1}));
  EXPECT_EQ(s.at("does_not_fit").at("files"), 1);
  EXPECT_EQ(s.at("does_not_fit").at("largest_rel"), "Cards/big");
  EXPECT_EQ(s.at("out_of_scope").at("files"), 2);
  EXPECT_EQ(s.at("out_of_scope").at("sample"), ojson::array({"Else/b", "Rest/c"}));
  EXPECT_FALSE(s.at("pieces")[1].at("readable").get<bool>());
  auto none = plan({item("a", 1)}, {}, false, {});
  EXPECT_EQ(none.at("out_of_scope").at("files"), 1);
}

TEST(SpanPlanner, PinnedItems) {
  std::vector<SpanItem> items = {item("a", MiB, -1), item("b", MiB, 0, true), item("c", MiB, 0, false),
                                 item("d", 2 * GiB, 0, true), item("e", MiB, 5)};
  auto on = plan(items, {dest("P0", 2 * GiB + 10 * MiB, 1), dest("P1", 10 * GiB, 2)}, true, {});
  EXPECT_EQ(assigned(on), (std::vector<int>{-1, 0, -1, -1, -1}));
  const ojson& ch = on.at("changed");
  EXPECT_EQ(ch.at("elsewhere"), 2);
  EXPECT_EQ(ch.at("replaced"), 1);
  EXPECT_EQ(ch.at("replaced_bytes"), MiB);
  EXPECT_EQ(ch.at("left"), 1);
  EXPECT_EQ(ch.at("no_room"), 1);
  EXPECT_EQ(on.at("does_not_fit").at("files"), 0);  // pinned items appear only in `changed`
  auto off = plan(items, {dest("P0", 10 * GiB, 1)}, false, {});
  EXPECT_EQ(off.at("changed").at("left"), 3);
}

TEST(SpanPlanner, SplitManifests) {
  std::vector<SpanItem> items = {item("Roll/A001.MHL", 1), item("Roll/big1", 900 * MiB), item("Roll/big2", 900 * MiB),
                                 item("top.mhl", 1)};
  auto p = plan(items, {dest("P0", 2 * GiB + GiB, 1), dest("P1", 2 * GiB + GiB, 2)}, false, {});
  EXPECT_EQ(p.at("split_manifests"), ojson::array({"the top level", "Roll"}));
  EXPECT_EQ(p.at("split_manifests_total"), 2);

  std::vector<SpanItem> many;
  for (int i = 0; i < 60; ++i) {
    std::string f = "R" + std::to_string(100 + i);
    many.push_back(item(f + "/ascmhl/chain.xml", 1));
    many.push_back(item(f + "/x", 700 * MiB));
    many.push_back(item(f + "/y", 700 * MiB));
  }
  std::vector<SpanDest> ds;
  for (int i = 0; i < 120; ++i) ds.push_back(dest("P" + std::to_string(i), 2 * GiB + 800 * MiB, 10 + i));
  auto m = plan(many, ds, false, {});
  EXPECT_EQ(m.at("split_manifests").size(), 50u);
  EXPECT_EQ(m.at("split_manifests_total"), 60);
}

TEST(SpanPlanner, CommandTakesRecordsAsObjectsOrArrays) {
  fc::test::BackupWorld w;
  auto r = fc::test::invoke(
      "plan_backup_span",
      {{"items",
        json::array({json::array({"b", 1}), {{"rel", "a"}, {"size", 1}}, json::array({"a", 2, nullptr, false})})},
       {"dests", json::array({json::array({"P0", w.dst(), ""}), {{"piece_id", "bad"}, {"dest_root", "/etc"}}})},
       {"replace", false},
       {"homes", nullptr}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  const json& plan = *r.result;
  EXPECT_TRUE(plan.at("pieces")[0].at("readable").get<bool>());
  EXPECT_FALSE(plan.at("pieces")[1].at("readable").get<bool>());
  EXPECT_EQ(plan.at("pieces")[1].at("budget"), 0);
  auto bad = fc::test::invoke("plan_backup_span", {{"items", 3}, {"dests", json::array()}, {"replace", false}});
  EXPECT_FALSE(bad.result.ok());
}

// A path tens of thousands of folders deep (one page argument) is planned, split and freed
// without running out of stack.
TEST(SpanPlanner, DeepPathsArePlanned) {
  std::string deep;
  for (int i = 0; i < 60000; ++i) deep += "d/";
  std::vector<SpanItem> items = {item(deep + "a.mhl", MiB), item(deep + "b", 900 * MiB), item("top", MiB)};
  auto whole = plan(items, {dest("P0", 10 * GiB, 1)}, false, {{deep.substr(0, 4001), 0}});
  EXPECT_EQ(assigned(whole), (std::vector<int>{0, 0, 0}));
  // Too little room for the deep folder on either piece alone: it is split, and its manifest
  // reported split with its full path.
  auto split = plan(items, {dest("P0", 2 * GiB + 500 * MiB, 1), dest("P1", 2 * GiB + 900 * MiB + 8192, 2)}, false, {});
  EXPECT_EQ(assigned(split), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(split.at("split_manifests"), ojson::array({deep.substr(0, deep.size() - 1)}));
}
