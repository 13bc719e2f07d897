// The identity rules: maker-name cleaning, generic names, serial decoding, the registry
// walks, vendor pairing and shortening, the Thunderbolt fall-back, the value reading rules
// and the property-list reader they stand on.
#include <gtest/gtest.h>

#include "bridges/av.hpp"
#include "drives/identity.hpp"
#include "drives/plist.hpp"
#include "drives/text.hpp"

namespace {

using fc::drives::plist::parse_xml;
using fc::drives::plist::Value;

// Wraps the body in a property list and parses it. EXPECT is used because ASSERT cannot return
// from a function with a result; after a failed parse the caller goes on with an empty Value.
Value doc(const std::string& body) {
  auto v = parse_xml("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + body + "</plist>");
  EXPECT_TRUE(v) << body;
  return v ? *v : Value{};
}

TEST(CleanVendor, CutsCompanySuffixesUntilNothingChanges) {
  // One pass is not enough for "Acme Corp., Inc.": only when " Inc." and the comma are gone does
  // "Corp." stand at the end to be cut, leaving "Acme". A suffix that is the whole text stays, so
  // a name is never cleaned away to nothing, and the "inc" inside "Princeton" is no suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"Western Digital Technologies, Inc.", "Western Digital Technologies"},
      {"SAMSUNG Electronics Co., Ltd.", "SAMSUNG Electronics"},
      {"  Inc  ", "Inc"},
      {"LLC", "LLC"},
      {", Inc.", ","},  // " Inc." is shorter than the text and is cut; "," alone then stays
      {"Seagate Technology LLC", "Seagate Technology"},
      {"Acme Corp., Inc.", "Acme"},
      {"Toshiba Corporation", "Toshiba"},
      {"Foo INC.", "Foo"},
      {"Lexar Co.,Ltd.", "Lexar"},
      {"Sony,", "Sony"},
      {"Princeton", "Princeton"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(fc::drives::clean_vendor(in), want) << in;
}

TEST(GenericName, BridgeChipsAndPlaceholdersAreGeneric) {
  // A chip name needs digits after its letters, so "ASM1153E" is generic and "ASM" is not. Makers
  // match as whole words: "JMicron Tech" counts, "JMicronTech" does not. Among descriptive words
  // one outsider is enough to keep the name, as "Utility" does in "Disk Utility". Empty and blank
  // names count as generic.
  const std::pair<const char*, bool> cases[] = {
      {"ASM1153E", true},
      {"JMS583", true},
      {"RTL9210", true},
      {"VL716", true},
      {"GL3224", true},
      {"IS621", true},
      {"NS1068", true},
      {"Samsung", false},
      {"Generic Flash Disk", true},
      {"Disk Drive", true},
      {"Disk Utility", false},
      {"", true},
      {"   ", true},
      {"USB 3.0", true},
      {"USB 3.0 Disk Drive", true},
      {"USB3.0 SATA Bridge Controller", true},
      {"JMicron", true},
      {"JMicron Tech", true},
      {"JMicronTech", false},
      {"Realtek, Inc.", true},
      {"To Be Filled By O.E.M.", true},
      {"External", true},
      {"Extreme SSD", false},
      {"SSD Pro", false},
      {"Portable SSD T7", false},
      {"ASM", false},
      {"ASMedia Technology Inc.", true},
      {"VLI Product", true},
      {"Storage Device", true},
      {"Storage Media Reader", false},
      {"Via Labs", true},
      {"VIA Labs, Inc.", true},
      {"Mass Storage Device", true},
  };
  for (auto [in, want] : cases) EXPECT_EQ(fc::drives::is_generic_name(in), want) << in;
}

TEST(UsbSerial, HexOfPrintableBytesIsDecoded) {
  // "4a4B" is read in pairs, 4a as J and 4B as K. The text stays as it is when its length is odd,
  // a character is not a hex digit, or a decoded byte is not printable, such as 0A or 7F. The lone
  // pair "31" stays too, while "3132" is decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"3132333435363738", "12345678"},
      {"0A0B0C0D", "0A0B0C0D"},
      {"ABC", "ABC"},
      {"12345", "12345"},
      {"4a4B", "JK"},
      {"3132", "12"},
      {"31", "31"},
      {"31G2", "31G2"},
      {"7F41", "7F41"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(fc::drives::decode_usb_serial(in), want) << in;
}

TEST(ValueRules, TextNumberAndFlagReadOnlyTheirOwnTypes) {
  // The integers sit on both sides of the limits of signed and unsigned 64-bit numbers, to show
  // where reading gives up instead of wrapping.
  Value d = doc(
      "<dict><key>s</key><string>  padded \n</string><key>blank</key><string> </string>"
      "<key>i</key><integer>42</integer><key>neg</key><integer>-9223372036854775808</integer>"
      "<key>tooneg</key><integer>-9223372036854775809</integer><key>max</key><integer>18446744073709551615</integer>"
      "<key>over</key><integer>18446744073709551616</integer><key>huge</key>"
      "<integer>999999999999999999999999999999999999999999999999</integer>"
      "<key>t</key><true/><key>f</key><false/><key>r</key><real>1.5</real><key>amp</key><string>A &amp; B &#x263A;</string>"
      "<key>dup</key><string>first</string><key>dup</key><string>second</string></dict>");
  using fc::drives::plist::flag;
  using fc::drives::plist::number;
  using fc::drives::plist::text;
  EXPECT_EQ(text(d, "s"), "padded");
  // Text is trimmed first, and a string with nothing left counts as absent.
  EXPECT_EQ(text(d, "blank"), std::nullopt);
  // Nothing is converted between types: an integer is not text, a real is not a number and an
  // integer is not a flag.
  EXPECT_EQ(text(d, "i"), std::nullopt);
  EXPECT_EQ(text(d, "amp"), "A & B \xE2\x98\xBA");
  // When a key is repeated the later value wins.
  EXPECT_EQ(text(d, "dup"), "second");
  EXPECT_EQ(number(d, "i"), 42u);
  // A negative number that fits in 64 signed bits reads as 0, not as absent; one below that range
  // is absent.
  EXPECT_EQ(number(d, "neg"), 0u);
  EXPECT_EQ(number(d, "tooneg"), std::nullopt);
  EXPECT_EQ(number(d, "max"), UINT64_MAX);
  EXPECT_EQ(number(d, "over"), std::nullopt);
  EXPECT_EQ(number(d, "huge"), std::nullopt);
  EXPECT_EQ(number(d, "r"), std::nullopt);
  EXPECT_EQ(number(d, "s"), std::nullopt);
  EXPECT_EQ(flag(d, "t"), true);
  EXPECT_EQ(flag(d, "f"), false);
  EXPECT_EQ(flag(d, "i"), std::nullopt);
}

TEST(PlistReader, RejectsWhatIsNotAPropertyList) {
  // In order: empty input, plain text, a key without a value, a wrong closing tag, letters in a
  // number, a missing closing tag, text after the end, an unknown element and an unknown entity.
  for (const char* bad : {"", "not xml", "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
                          "<plist><dict><key>a</key><string>x</dict></plist>", "<plist><integer>1x</integer></plist>",
                          "<plist><array><string>x</string></array>", "<plist><dict/></plist>trailing",
                          "<plist><blob/></plist>", "<plist><string>&bogus;</string></plist>"})
    EXPECT_FALSE(parse_xml(bad)) << bad;
  auto ok = parse_xml("<plist version=\"1.0\"><array><dict/><string/><array/><true/></array></plist>");
  ASSERT_TRUE(ok);
  // Empty elements still count as items of the array.
  EXPECT_EQ(ok->items.size(), 4u);
}

TEST(Text, InvalidUtf8IsReplaced) {
  EXPECT_EQ(fc::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(fc::utf8_lossy("bad \xFF end"), "bad \xEF\xBF\xBD end");
  EXPECT_EQ(fc::utf8_lossy("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(fc::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(fc::drives::unicode_lower("\xC3\x89T\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

// ---- registry walks ----

TEST(UsbWalk, DeepestDeviceWinsAndHubsAreNeverUsed) {
  // disk3 is found in two places: below OUTER and INNER, which sit under a hub (device class 9),
  // and again below a separate top-level device. disk9 has just a nameless entry between it and
  // the hub.
  auto roots = fc::drives::roots_of(doc(R"(<array>
    <dict><key>bDeviceClass</key><integer>9</integer><key>USB Serial Number</key><string>HUB</string>
      <key>USB Product Name</key><string>Hub Product</string>
      <key>IORegistryEntryChildren</key><array>
        <dict><key>USB Serial Number</key><string>OUTER</string><key>USB Vendor Name</key><string>Outer Co</string>
          <key>IORegistryEntryChildren</key><array>
            <dict><key>USB Serial Number</key><string>INNER</string>
              <key>IORegistryEntryChildren</key><array><dict><key>BSD Name</key><string>disk3</string></dict></array></dict>
          </array></dict>
        <dict><key>IORegistryEntryChildren</key><array><dict><key>BSD Name</key><string>disk9</string></dict></array></dict>
      </array></dict>
    <dict><key>USB Product Name</key><string>Later Same Depth</string>
      <key>IORegistryEntryChildren</key><array><dict><key>BSD Name</key><string>disk3s1</string></dict>
        <dict><key>BSD Name</key><string>disk3</string></dict></array></dict>
  </array>)"));
  auto usb = fc::drives::usb_identities(roots);
  // Must stop here on failure, because the [] lookups below would otherwise insert an empty entry
  // for disk3.
  ASSERT_TRUE(usb.count("disk3"));
  // Each field is settled on its own: the serial comes from INNER, the deepest device. INNER has
  // no vendor, so OUTER supplies it, and as neither has a product, that comes from the other tree.
  // The hub's own serial and product are passed over.
  EXPECT_EQ(usb["disk3"].serial, "INNER");
  EXPECT_EQ(usb["disk3"].vendor, "Outer Co");
  EXPECT_EQ(usb["disk3"].product, "Later Same Depth");
  EXPECT_FALSE(usb.count("disk9"));  // only the hub is above it
  // The partition has an entry in the tree, but the result has none under its name.
  EXPECT_FALSE(usb.count("disk3s1"));
}

// Builds the record of a volume mounted at /Volumes/X from the keys and values of a single
// dictionary.
fc::drives::DetectedDrive record(const fc::drives::Registry& reg, const std::string& info) {
  return fc::drives::build_record("/Volumes/X", doc("<dict>" + info + "</dict>"), reg);
}

TEST(BuildRecord, ModelAndVendorPairing) {
  using fc::drives::DeviceInfo;
  using fc::drives::Registry;
  using fc::drives::UsbIdentity;
  // u is what the USB side reports for the disk, b what the block device reports; the last three
  // fields are the expected record.
  struct Case {
    const char* what;
    UsbIdentity u;
    DeviceInfo b;
    std::optional<std::string> vendor, model, media;
  };
  // Model and vendor are taken as a pair from one source. In the first case both USB names are
  // generic, so both come from the block device. In the fourth the model comes from USB, so its
  // own vendor "Generic" counts and yields null; the block device's "Lexar" is not borrowed. In
  // the second, "Samsung Electronics Co., Ltd." loses its company suffix and is then shortened to
  // "Samsung", the name the block device gives.
  const std::vector<Case> cases = {
      {"bridge names on the USB side fall back to the block device",
       {std::nullopt, "JMicron", "USB 3.0"},
       {std::nullopt, "Samsung", "Portable SSD T7", std::nullopt},
       "Samsung",
       "Portable SSD T7",
       "Portable SSD T7"},
      {"a maker named at greater length is shortened to the other source's name",
       {std::nullopt, "Samsung Electronics Co., Ltd.", "Portable SSD T5"},
       {std::nullopt, "Samsung", "PSSD", std::nullopt},
       "Samsung",
       "Portable SSD T5",
       "Portable SSD T5"},
      {"the shortest of several shorter names wins",
       {std::nullopt, "Sandisk Corp", "Extreme Pro 55AF"},
       {std::nullopt, "Sandisk Extreme Pro Media", "Sandisk Extreme", std::nullopt},
       "Sandisk",
       "Extreme Pro 55AF",
       "Extreme Pro 55AF"},
      {"a generic paired vendor gives a null vendor",
       {std::nullopt, "Generic", "Lexar Professional Reader"},
       {std::nullopt, "Lexar", std::nullopt, std::nullopt},
       std::nullopt,
       "Lexar Professional Reader",
       "Lexar Professional Reader"},
      {"nothing usable anywhere: both null, the block product still names the media",
       {std::nullopt, "ASMedia", "ASM1153E"},
       {std::nullopt, "Generic", "Mass Storage", std::nullopt},
       std::nullopt,
       std::nullopt,
       "Mass Storage"},
      {"the model keeps its own spelling; only the vendor is cleaned",
       {std::nullopt, "LaCie, Inc.", "Rugged Mini, Inc."},
       {},
       "LaCie",
       "Rugged Mini, Inc.",
       "Rugged Mini, Inc."},
  };
  for (const auto& c : cases) {
    Registry reg;
    reg.usb["disk4"] = c.u;
    reg.block["disk4"] = c.b;
    // ParentWholeDisk is the link from the volume to the two disk4 entries. MediaName is given in
    // order to lose: no case expects "Media", since a name from the devices goes first, even the
    // generic "Mass Storage".
    auto d = record(reg, "<key>ParentWholeDisk</key><string>disk4</string><key>MediaName</key><string>Media</string>");
    EXPECT_EQ(d.vendor, c.vendor) << c.what;
    EXPECT_EQ(d.model, c.model) << c.what;
    EXPECT_EQ(d.media_name, c.media) << c.what;
  }
}

TEST(BuildRecord, ThunderboltFallBack) {
  using fc::drives::ThunderboltPair;
  fc::drives::Registry one;
  // A pair in this list is tied to no disk, so it can be credited to a volume only by inference.
  one.thunderbolt_pairs = {ThunderboltPair{"OWC", "Envoy Pro FX"}};
  fc::drives::Registry two = one;
  two.thunderbolt_pairs.push_back(ThunderboltPair{"LaCie", "Rugged Pro"});
  fc::drives::Registry mapped = two;
  // This pair is tied to disk4 itself, so no inference is needed.
  mapped.thunderbolt["disk4"] = ThunderboltPair{"Sonnet Technologies, Inc.", "Fusion Dock"};
  fc::drives::Registry usb_named = one;
  usb_named.usb["disk4"] = fc::drives::UsbIdentity{std::nullopt, std::nullopt, "USB 3.0"};

  struct Case {
    const char* what;
    const fc::drives::Registry* reg;
    const char* protocol;
    std::optional<std::string> model;
  };
  // The single unattached pair is used when the protocol is Thunderbolt or PCI-Express, in any
  // case but with nothing added, so "Thunderbolt 3" fails. With two pairs there is no telling
  // which one is meant, and the model stays empty. A pair tied to the disk is used whatever the
  // protocol says.
  const Case cases[] = {
      {"one pair, protocol thunderbolt in any case", &one, "ThunderBolt", "Envoy Pro FX"},
      {"one pair, PCI-Express", &one, "pci-EXPRESS", "Envoy Pro FX"},
      {"one pair, another protocol", &one, "USB", std::nullopt},
      {"one pair, protocol not exactly the name", &one, "Thunderbolt 3", std::nullopt},
      {"two pairs", &two, "Thunderbolt", std::nullopt},
      {"the disk's own switch wins", &mapped, "USB", "Fusion Dock"},
      {"a USB product, even generic, keeps Thunderbolt out", &usb_named, "Thunderbolt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = record(*c.reg, std::string("<key>ParentWholeDisk</key><string>disk4</string><key>Protocol</key><string>") +
                                c.protocol + "</string>");
    EXPECT_EQ(d.model, c.model) << c.what;
  }
  auto d = record(mapped, "<key>ParentWholeDisk</key><string>disk4</string>");
  // The vendor of a Thunderbolt pair is cleaned like the others, and a pair tied to the disk needs
  // no protocol at all.
  EXPECT_EQ(d.vendor, "Sonnet Technologies");
  // Without a parent disk the Thunderbolt side is not consulted at all.
  EXPECT_EQ(record(one, "<key>Protocol</key><string>Thunderbolt</string>").model, std::nullopt);
}

TEST(BuildRecord, VolumeFacts) {
  fc::drives::Registry reg;
  // Free space of 0 gives way to the container's figure, hence 5000 below. The SMART text "NOT
  // SUPPORTED" counts as no status, and the stray FF byte in the name becomes U+FFFD.
  auto d = record(reg,
                  "<key>FreeSpace</key><integer>0</integer><key>APFSContainerFree</key><integer>5000</integer>"
                  "<key>SMARTStatus</key><string>NOT SUPPORTED</string><key>Removable</key><true/>"
                  "<key>Ejectable</key><false/><key>Writable</key><true/><key>FilesystemEncrypted</key><true/>"
                  "<key>VolumeName</key><string>Clips \xFF</string>");
  EXPECT_EQ(d.free_bytes, 5000u);
  EXPECT_EQ(d.smart_status, std::nullopt);
  EXPECT_TRUE(d.removable);
  // Derived by inverting Writable.
  EXPECT_EQ(d.read_only, false);
  EXPECT_EQ(d.encrypted, true);
  EXPECT_EQ(d.name, "Clips \xEF\xBF\xBD");
  // Other status texts are passed on as they are.
  EXPECT_EQ(record(reg, "<key>SMARTStatus</key><string>Failing</string>").smart_status, "Failing");
  // Without a volume name the last component of the mount point is used.
  EXPECT_EQ(record(reg, "").name, "X");
}

TEST(SortByName, LowerCasedStable) {
  std::vector<fc::drives::DetectedDrive> v(5);
  // Lower-cased, these are b, a, a, été, b. The é sorts after b because its first byte, C3, is
  // larger than any ASCII letter.
  const char* names[] = {"b", "A", "a", "\xC3\x89t\xC3\xA9", "B"};
  for (size_t i = 0; i < 5; ++i) {
    v[i].name = names[i];
    // The mount point carries the original position, so the order of equal names can be read off
    // afterwards.
    v[i].mount_point = std::to_string(i);
  }
  fc::drives::sort_by_name(v);
  std::string order;
  for (const auto& d : v) order += *d.mount_point;
  // The two a's keep their order (1, 2), then the two b's (0, 4), then été (3).
  EXPECT_EQ(order, "12043");
}

TEST(AvBridge, PrefixMatchesWholeComponents) {
  // The folder itself counts as inside, and a trailing slash on it makes no difference.
  // "/Volumes/AB" shares letters with "/Volumes/A" but not a component. An empty folder holds
  // nothing, where a plain prefix test would accept every path.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/Volumes/A/clip.mov", "/Volumes/A", true},
      {"/Volumes/A", "/Volumes/A", true},
      {"/Volumes/A/clip.mov", "/Volumes/A/", true},
      {"/Volumes/AB/clip.mov", "/Volumes/A", false},
      {"/Volumes/A", "/Volumes/A/", true},
      {"/Volumes/B/x", "/Volumes/A", false},
      {"/Volumes/A/x", "", false},
  };
  for (auto [path, folder, want] : cases)
    EXPECT_EQ(fc::av::path_in_folder(path, folder), want) << path << " " << folder;
  // Nothing is compared after these calls: they pass by returning, with a null and an empty prefix
  // included.
  fc_av_purge_prefix(nullptr);
  fc_av_purge_prefix("");
  fc_av_purge_prefix("/Volumes/A");
  fc_av_purge();
}

}  // namespace
