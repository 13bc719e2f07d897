// Destination checks: volume kinds, the storage rules of exFAT and FAT, path lengths, the
// replacement re-check, containment and the space queries.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_env.hpp"
#include "platform/mountinfo.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::backupcopy;
using fc::platform::fs_type_at;
using namespace fc::test;
namespace fs = std::filesystem;

// Case doesn't matter for exFAT, as three spellings show, and an empty type name counts as native
// rather than as an error.
TEST(DestChecks, KindsByTypeName) {
  struct Case {
    const char* type;
    DestFsKind kind;
  } cases[] = {{"exfat", DestFsKind::exfat},  {"EXFAT", DestFsKind::exfat},   {"ExFAT", DestFsKind::exfat},
               {"msdos", DestFsKind::fat},    {"smbfs", DestFsKind::network}, {"webdav", DestFsKind::network},
               {"nfs4", DestFsKind::network}, {"cifs", DestFsKind::network},  {"fuse.sshfs", DestFsKind::network},
               {"9p", DestFsKind::network},   {"apfs", DestFsKind::native},   {"ext4", DestFsKind::native},
               {"", DestFsKind::native}};
  for (const auto& c : cases) EXPECT_EQ(dest_fs_of(c.type), c.kind) << c.type;
}

// From the mount table's line to the kind: the type fs_type_at reads for a path on the mount,
// and whether copies and re-arranging refuse it as a network drive.
TEST(DestChecks, NetworkMountsFromTheMountTable) {
  BackupWorld w;
  struct Case {
    const char* fstype;
    const char* source;
    const char* type;
    bool network;
  } cases[] = {
      {"fuse.sshfs", "me@host:/srv", "sshfs", true},
      {"nfs4", "host:/export", "nfs", true},
      {"cifs", "//host/share", "cifs", true},
      {"smb3", "//host/share", "cifs", true},
      {"fuse.curlftpfs", "ftp://host/", "curlftpfs", true},
      {"9p", "share", "9p", true},
      {"exfat", "/dev/fc-test-none", "exfat", false},
      {"ext4", "/dev/fc-test-none", "ext4", false},
  };
  TempDir mi;
  // Each round rewrites the same table with w.dst() as the second mount point, so only the type
  // and source fields differ between rows.
  for (const auto& c : cases) {
    // Device numbers that match no real file: the mount is found by its mount point.
    write_file(mi / "mountinfo",
               "22 1 999:1 / / rw,relatime - ext4 /dev/vda rw\n"
               "95 22 999:2 / " +
                   w.dst() + " rw,nosuid - " + c.fstype + " " + c.source + " rw\n");
    fc::platform::set_mountinfo_path((mi / "mountinfo").string());
    // The type comes back normalised: "fuse.sshfs" loses its prefix, "nfs4" becomes "nfs" and
    // "smb3" becomes "cifs". The "?" stands in for a missing type and equals no row's type, so a
    // failed lookup fails the test.
    EXPECT_EQ(fs_type_at(w.dst()).value_or("?"), c.type) << c.fstype;
    EXPECT_EQ(dest_fs_of(fs_type_at(w.dst()).value_or("")) == DestFsKind::network, c.network) << c.fstype;
    const std::string refused = c.network ? "Copying to a network drive isn't supported yet." : "";
    // The preflight succeeds on a network drive too and only reports it in a flag, while
    // reorganise_copy below answers with an error.
    auto pre = invoke("backup_copy_preflight", {{"destRoot", w.dst()}, {"items", json::array()}});
    ASSERT_TRUE(pre.result.ok()) << pre.result.error();
    EXPECT_EQ(pre.result->at("network").get<bool>(), c.network) << c.fstype;
    auto reorg =
        invoke("reorganise_copy",
               {{"destRoot", w.dst()}, {"moves", json::array()}, {"journal", "{}"}, {"journalName", "p.json"}});
    // Success is mapped to an empty string, so one comparison covers both outcomes: local rows
    // must succeed with no moves, network rows must give the exact message.
    EXPECT_EQ(reorg.result.ok() ? "" : reorg.result.error(), refused) << c.fstype;
  }
  fc::platform::set_mountinfo_path("");
}

TEST(DestChecks, UnwritableRules) {
  const std::string root = "/Volumes/B";
  // A folder path of exactly n bytes made of components of at most 200 bytes.
  auto folder_of = [&](size_t n) {
    // The root is 10 bytes and a full round adds 201, so for 996 the length goes 10, 211, 412,
    // 613, 814, and the last round adds a slash and 181 letters. No component passes 200 bytes, so
    // the name limit can't be what fails these paths.
    std::string p = root;
    while (p.size() < n) p += "/" + std::string(std::min<size_t>(200, n - p.size() - 1), 'p');
    return p;
  };
  // With "/f" added this makes 998 bytes, which is refused, while 997 passes. The boundary for the
  // destination itself thus lies 26 bytes below the 1023 named in the message.
  std::string p996 = folder_of(996);
  struct Case {
    DestFsKind kind;
    std::string dest;
    uint64_t size;
    // Length in bytes of a further path held to the same limit: 1024 refuses a destination that is
    // itself short.
    std::optional<size_t> extra;
    std::string expect;  // "" passes
  } cases[] = {
      {DestFsKind::native, root + "/" + std::string(255, 'a'), 1, {}, ""},
      {DestFsKind::exfat,
       root + "/" + std::string(256, 'a'),
       1,
       {},
       "Name too long for exFAT (over 255 bytes). Not copied."},
      {DestFsKind::native, root + "/" + std::string(128, 'a') + std::string(64, '\xC3'), 1, {}, ""},
      {DestFsKind::native,
       root + "/d/" +
           [] {
             // Adds a two-byte character 128 times, giving 256 bytes. That is one over the limit,
             // though 128 characters would pass if characters were counted.
             std::string s;
             while (s.size() < 256) s += "\xC3\xA9";
             return s;
           }(),
       1,
       {},
       "Name too long for this drive (over 255 bytes). Not copied."},
      {DestFsKind::exfat,
       root + "/a:b.mov",
       1,
       {},
       "Name has a character exFAT can't store (\xE2\x80\x9C:\xE2\x80\x9D). Not copied."},
      {DestFsKind::fat,
       root + "/a?b.mov",
       1,
       {},
       "Name has a character FAT32 can't store (\xE2\x80\x9C?\xE2\x80\x9D). Not copied."},
      {DestFsKind::fat,
       root + "/a\x01.mov",
       1,
       {},
       "Name has a character FAT32 can't store (a control character). Not copied."},
      {DestFsKind::native, root + "/a:b.mov", 1, {}, ""},
      {DestFsKind::exfat, root + "/ends.", 1, {}, ""},
      {DestFsKind::exfat, root + "/ends ", 1, {}, ""},
      {DestFsKind::fat, root + "/ends.", 1, {}, "Name ends in a space or a dot, which FAT32 can't store. Not copied."},
      {DestFsKind::fat, root + "/dir /x", 1, {}, "Name ends in a space or a dot, which FAT32 can't store. Not copied."},
      {DestFsKind::fat, root + "/big", 4294967295ull, {}, ""},
      {DestFsKind::fat, root + "/big", 4294967296ull, {}, "Over 4 GB, which FAT32 can't store. Not copied."},
      {DestFsKind::exfat, root + "/big", 4294967296ull * 4, {}, ""},
      {DestFsKind::native, p996 + "/f", 1, {}, "Path too long for macOS (over 1023 bytes). Not copied."},
      {DestFsKind::native, folder_of(995) + "/f", 1, {}, ""},
      {DestFsKind::native, root + "/f", 1, 1024, "Path too long for macOS (over 1023 bytes). Not copied."},
      // Not under the root: every component is tested, "Volumes" included.
      {DestFsKind::fat,
       "/Volumes:x/B/f",
       1,
       {},
       "Name has a character FAT32 can't store (\xE2\x80\x9C:\xE2\x80\x9D). Not copied."},
  };
  for (const auto& c : cases) {
    auto r = unwritable_reason(c.kind, root, c.dest, c.size, c.extra);
    // A null result means the file can be stored, and it is turned into the empty text the passing
    // rows expect.
    EXPECT_EQ(r ? r->reason : "", c.expect) << c.dest.substr(0, 60);
  }
  // 4294967296 is one byte more than the largest size the table above accepts for FAT.
  auto size = unwritable_reason(DestFsKind::fat, root, root + "/big", 4294967296ull, {});
  ASSERT_TRUE(size);
  // The names are C strings, so their text is compared and not their addresses.
  EXPECT_STREQ(unwritable_kind_name(size->kind), "size");
  auto path = unwritable_reason(DestFsKind::native, root, p996 + "/f", 1, {});
  ASSERT_TRUE(path);
  EXPECT_STREQ(unwritable_kind_name(path->kind), "path");
}

TEST(DestChecks, ReplacementRecheck) {
  BackupWorld w;
  auto it = w.source("a.mov", "same");
  EXPECT_TRUE(*replace_still_warranted(it));  // no backup file: the copy simply lands
  // Other bytes but the same length of 4, so a size comparison can't tell the two files apart.
  write_file(it.dest, "SAME");
  struct Case {
    int source_newer_ms;
    // The source must be at least 2000 ms newer: 1999 is too little, and an older source never
    // warrants replacing.
    bool expect;
  } cases[] = {{0, false}, {1999, false}, {2000, true}, {-5000, false}};
  for (const auto& c : cases) {
    // The source time is set relative to the backup's own, so the result doesn't depend on when
    // the files were written.
    auto t = fs::last_write_time(it.dest);
    fs::last_write_time(it.source, t + std::chrono::milliseconds(c.source_newer_ms));
    // Equal sizes: the times decide (a checksum-proven replacement has the same size).
    EXPECT_EQ(*replace_still_warranted(it), c.expect) << c.source_newer_ms;
  }
  // Now the sizes differ, 13 bytes against 4, and the source is made 3 seconds newer.
  write_file(it.dest, "longer backup");
  fs::last_write_time(it.source, fs::last_write_time(it.dest) + std::chrono::seconds(3));
  EXPECT_TRUE(*replace_still_warranted(it));
  fs::remove(it.source);
  // A source that can't be read is an error, not a "no", so the caller can tell the two apart.
  auto gone = replace_still_warranted(it);
  ASSERT_FALSE(gone.ok());
  // rfind from position 0 tests only how the message starts, leaving what follows open.
  EXPECT_EQ(gone.error().rfind("Couldn't read a.mov: No such file or directory (os error 2)", 0), 0u);
}

TEST(DestChecks, ResolvesInside) {
  BackupWorld w;
  // The root is passed in resolved form while the paths below use w.dst() as it is, so the check
  // has to resolve links in the path before comparing.
  std::string root = fs::canonical(w.dst()).string();
  fs::create_directories(w.dst() + "/in");
  // This link lies inside the destination but leads out of it, so comparing path text alone would
  // accept what is below it.
  fs::create_directory_symlink(w.home(), w.dst() + "/out");
  // Missing trailing folders are allowed, since a copy's target need not exist yet; what exists of
  // the path decides.
  EXPECT_TRUE(resolves_inside(root, w.dst() + "/in/not/yet/there.mov"));
  EXPECT_FALSE(resolves_inside(root, w.dst() + "/out/x.mov"));
  EXPECT_FALSE(resolves_inside(root, w.dst() + "/out/deeper/x.mov"));
  EXPECT_FALSE(resolves_inside(root, w.src() + "/x.mov"));
  // A relative path is refused.
  EXPECT_FALSE(resolves_inside(root, "x.mov"));
}

TEST(DestChecks, Commands) {
  BackupWorld w;
  auto space = invoke("backup_dest_space", {{"path", w.dst()}});
  ASSERT_TRUE(space.result.ok()) << space.result.error();
  EXPECT_GT(space.result->at("total").get<uint64_t>(), 0u);
  EXPECT_GE(space.result->at("block_size").get<uint64_t>(), 1u);
  EXPECT_FALSE(space.result->at("fs_type").get<std::string>().empty());
  EXPECT_NE(space.result->at("fsid").get<uint64_t>(), 0u);
  EXPECT_FALSE(space.result->at("network").get<bool>());
  auto free_bytes = invoke("backup_dest_free_bytes", {{"path", w.dst()}});
  ASSERT_TRUE(free_bytes.result.ok());
  EXPECT_TRUE(free_bytes.result->is_number_unsigned());
  EXPECT_EQ(invoke("backup_dest_space", {{"path", w.top().string()}}).result.error(),
            "Refusing to write outside a mounted volume, the app's folders or a place you chose.");
  // The explicit length of 6 keeps the zero byte and the "x" after it. Built from the literal
  // alone, the string would end at "/tmp" and the check would not be reached.
  EXPECT_FALSE(space_at(std::string("/tmp\0x", 6)).ok());
  EXPECT_EQ(space_at(std::string("/tmp\0x", 6)).error(), "Bad destination path.");

  // One item passes, one has a 300-byte name, and one has a short destination but a superseded_to
  // of 1100 bytes.
  auto pre = invoke(
      "backup_copy_preflight",
      {{"destRoot", w.dst()},
       {"items",
        json::array(
            {{{"rel", "ok"}, {"dest", w.dst() + "/ok"}, {"size", 1}},
             {{"rel", "long"}, {"dest", w.dst() + "/" + std::string(300, 'x')}, {"size", 1}},
             {{"rel", "sup"}, {"dest", w.dst() + "/s"}, {"size", 1}, {"superseded_to", std::string(1100, 's')}}})}});
  ASSERT_TRUE(pre.result.ok()) << pre.result.error();
  // A reference into pre, which has to outlive it.
  const json& un = pre.result->at("unwritable");
  ASSERT_EQ(un.size(), 2u);
  EXPECT_EQ(un[0].at("rel"), "long");
  EXPECT_EQ(un[0].at("kind"), "name");
  // The short destination is fine here, so the kind "path" comes from the length of superseded_to.
  EXPECT_EQ(un[1].at("kind"), "path");
  EXPECT_FALSE(pre.result->at("network").get<bool>());
}
