/*
 * Checks how a Sony XML sidecar becomes a ClipMeta: the tag scanner, the conversion of single
 * values, the merge into metadata that already exists, and the search for the file beside a clip.
 * One complete sidecar text feeds both the full parse and the merge test. The conversion cases
 * pass bare fragments without a root element, so the parser has to act as a tolerant scanner and
 * cannot demand a well-formed document. The lookup test uses real files in a temporary folder, and
 * its later steps depend on files left by earlier ones.
 */
#include "camera/sony_xml.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace fc::sony_xml {
namespace {

using thumbnail::ClipMeta;

// Several entries force a choice: captureFps has no digits, ISOSensitivity occurs twice, LPCM24 is
// repeated, and LensUnitMetadata stands before Lens so that matching just the start of a tag name
// would return "not this". Keep these when editing the text.
const char* kSidecar = R"(<?xml version="1.0" encoding="UTF-8"?>
<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.20">
  <TargetMaterial umidRef="060a2b340101010501010d43130000006a1c3d2e4f5a6b7c8d9eaf0b1c2d3e4f"/>
  <Duration value="2400"/>
  <LtcChangeTable tcFps="24" halfStep="false">
    <LtcChange frameCount="0" value="16274910" status="increment"/>
    <LtcChange frameCount="100" value="00000011" status="discontinuity"/>
    <LtcChange frameCount="2399" value="00000012" status="end"/>
  </LtcChangeTable>
  <CreationDate value="2023-08-12T14:33:05+09:00"/>
  <VideoFormat>
    <VideoRecPort port="DIRECT"/>
    <VideoFrame videoCodec="AVC_3840_2160_HP" captureFps="p" formatFps="24p"/>
    <VideoLayout pixel="3840" numOfVerticalLine="2160" aspectRatio="16:9" pixelAspect="4:3"/>
  </VideoFormat>
  <AudioFormat numOfChannel="4">
    <AudioRecPort port="DIRECT CH1" audioCodec="LPCM24" trackDst="CH1"/>
    <AudioRecPort port="DIRECT CH2" audioCodec="LPCM24" trackDst="CH2"/>
    <AudioRecPort port="DIRECT CH3" audioCodec="AAC" trackDst="CH3"/>
  </AudioFormat>
  <Device manufacturer="Sony" modelName="ILME-FX6V" serialNo="0123456"/>
  <RecordingMode type="normal" cacheRec="false"/>
  <Element software="3.00"/>
  <LensUnitMetadata modelName="not this"/>
  <Lens modelName="FE 24-70mm F2.8 GM"/>
  <AcquisitionRecord>
    <Group name="CameraUnitMetadataSet">
      <Item name="ISOSensitivity" value="800"/>
      <Item name="ISOSensitivity" value="12800"/>
      <Item name="WhiteBalance" value="AUTO"/>
      <Item name="ShutterSpeedAngle" value="17280"/>
      <Item name="NeutralDensityFilterWheelSetting" value="4"/>
      <Item name="CaptureGammaEquation" value="s-log3-cine"/>
      <Item name="CaptureColorPrimaries" value="S-Gamut3.Cine"/>
      <Item name="PreCDLTransform" value="LUT:LUT: Look1"/>
    </Group>
  </AcquisitionRecord>
  <KlvPacketTable/>
  <UserDescriptiveMetadata>
    <Meta name="Scene" content="12A"/>
    <Meta name="Take" content="3"/>
    <Meta name="Project" content="Fennel"/>
    <Meta name="Circle" content="TRUE"/>
  </UserDescriptiveMetadata>
</NonRealTimeMeta>
)";

TEST(SonyXml, ReadsTheFullSidecar) {
  ClipMeta m = parse_nrt_xml(kSidecar);
  EXPECT_EQ(m.codec, "AVC_3840_2160_HP");
  EXPECT_EQ(m.codecProfile, "AVC_3840_2160_HP");
  EXPECT_EQ(m.fps, 24.0);  // captureFps "p" gives nothing, formatFps serves
  EXPECT_EQ(m.width, 3840u);
  EXPECT_EQ(m.height, 2160u);
  EXPECT_EQ(m.anamorphic, "1.33");
  EXPECT_EQ(m.frameCount, 2400u);
  // 2400 frames at 24 fps last 100 s.
  EXPECT_EQ(m.durationS, 100.0);
  // The digit pairs are stored as frames, seconds, minutes, hours, so 16 27 49 10 reads backwards
  // as 10:49:27:16.
  EXPECT_EQ(m.timecode, "10:49:27:16");
  EXPECT_EQ(m.timecodeJumps, 1u);
  EXPECT_EQ(m.dateTaken, "2023-08-12 14:33:05");
  EXPECT_EQ(m.audioChannels, 4u);
  // Three ports name two codecs; the repeated one is listed once, in order of first appearance.
  EXPECT_EQ(m.audioCodec, "LPCM24, AAC");
  EXPECT_EQ(m.umid, "060A2B340101010501010D43130000006A1C3D2E4F5A6B7C8D9EAF0B1C2D3E4F");
  EXPECT_EQ(m.camera, "Sony ILME-FX6V");
  EXPECT_EQ(m.cameraSerial, "0123456");
  EXPECT_EQ(m.cameraFirmware, "3.00");
  EXPECT_EQ(m.lens, "FE 24-70mm F2.8 GM");
  // Of the two ISOSensitivity items the later one, 12800, wins over 800.
  EXPECT_EQ(m.iso, "12800");
  EXPECT_EQ(m.whiteBalance, "AUTOK");
  // The item counts hundredths of a degree: 17280 / 100 = 172.8.
  EXPECT_EQ(m.shutterAngle, "172.8\u00b0");
  EXPECT_EQ(m.ndFilter, "1/4");
  EXPECT_EQ(m.colorSpace, "s-log3-cine / S-Gamut3.Cine");
  EXPECT_EQ(m.look, "Look1");
  EXPECT_EQ(m.scene, "12A");
  EXPECT_EQ(m.take, "3");
  EXPECT_EQ(m.production, "Fennel");
  EXPECT_EQ(m.goodTake, true);
  EXPECT_FALSE(m.reel);
}

TEST(SonyXml, ConversionsTable) {
  struct Case {
    // Timecode 16276910 fails because its minutes pair is 69, and 1627491 because it has seven
    // digits, yet 99000000 passes: the frames pair is not held to a frame rate. A umidRef of 31
    // hex digits is refused and one of 33 accepted, while a dash spoils the whole value. A
    // pixelAspect of 1 or below, or one that is not finite, gives no anamorphic factor.
    std::string xml;
    // A pointer to member lets one table check different fields of the parsed result.
    std::optional<std::string> ClipMeta::*field;
    // nullopt demands that the field stays unset, which is not the same as an empty string.
    std::optional<std::string> want;
  } cases[] = {
      {R"(<VideoLayout pixelAspect="2:1"/>)", &ClipMeta::anamorphic, "2.00"},
      {R"(<VideoLayout pixelAspect="1:1"/>)", &ClipMeta::anamorphic, std::nullopt},
      {R"(<VideoLayout pixelAspect="3:4"/>)", &ClipMeta::anamorphic, std::nullopt},
      {R"(<VideoLayout pixelAspect="2:0"/>)", &ClipMeta::anamorphic, std::nullopt},
      {R"(<VideoLayout pixelAspect="inf:1"/>)", &ClipMeta::anamorphic, std::nullopt},
      {R"(<LtcChange value="16276910"/>)", &ClipMeta::timecode, std::nullopt},
      {R"(<LtcChange value="1627491"/>)", &ClipMeta::timecode, std::nullopt},
      {R"(<LtcChange value="99000000"/>)", &ClipMeta::timecode, "00:00:00:99"},
      {R"(<CreationDate value="2023-8-12T14:33:05"/>)", &ClipMeta::dateTaken, std::nullopt},
      {R"(<TargetMaterial umidRef="060a2b340101010501010d4313000000a"/>)", &ClipMeta::umid,
       "060A2B340101010501010D4313000000A"},
      {R"(<TargetMaterial umidRef="060a2b340101010501010d431300000"/>)", &ClipMeta::umid, std::nullopt},
      {R"(<TargetMaterial umidRef="060a2b34-0101010501010d431300000000"/>)", &ClipMeta::umid, std::nullopt},
      {R"(<Device manufacturer="Sony"/>)", &ClipMeta::camera, "Sony"},
      {R"(<Element software="1.0"/>)", &ClipMeta::cameraFirmware, std::nullopt},
      {R"(<LensUnitMetadata modelName="x"/>)", &ClipMeta::lens, std::nullopt},
      {R"(<Lens/>)", &ClipMeta::lens, std::nullopt},
      {R"(<Lens modelName='single'/>)", &ClipMeta::lens, std::nullopt},
      {R"(<ns:Lens modelName="prefixed"/>)", &ClipMeta::lens, std::nullopt},
      {R"(<Lens modelName="  spaced  ">)", &ClipMeta::lens, "spaced"},
      {R"(<Item name="ShutterSpeedAngle" value="0"/>)", &ClipMeta::shutterAngle, "0\u00b0"},
      {R"(<Item name="ShutterSpeedAngle" value="18000"/>)", &ClipMeta::shutterAngle, "180\u00b0"},
      {R"(<Item name="ShutterSpeedAngle" value="4500"/>)", &ClipMeta::shutterAngle, "45\u00b0"},
      {R"(<Item name="NeutralDensityFilterWheelSetting" value="1"/>)", &ClipMeta::ndFilter, std::nullopt},
      {R"(<Item name="NeutralDensityFilterWheelSetting" value="-4"/>)", &ClipMeta::ndFilter, std::nullopt},
      {R"(<Item name="PreCDLTransform" value="LUT:LUT:Look1"/>)", &ClipMeta::look, "Look1"},
      {R"(<Item name="PreCDLTransform" value="LUT:LUT:"/><Item name="MonitoringDescriptions" value="M"/>)",
       &ClipMeta::look, std::nullopt},
      {R"(<Item name="MonitoringDescriptions" value="M"/>)", &ClipMeta::look, "M"},
      {R"(<RelatedTo rel="LUT"/><RelatedTo rel="lut" file="no.cube"/><RelatedTo rel="LUT" file="A001.cube"/>)",
       &ClipMeta::look, "A001.cube"},
      {R"(<Item name="CaptureGammaEquation" value="g"/><Item name="CaptureColorPrimaries" value="g"/>)",
       &ClipMeta::colorSpace, "g"},
  };
  // For the look, a PreCDLTransform that is empty after its prefix still blocks
  // MonitoringDescriptions. RelatedTo needs both the exact rel "LUT" and a file, so the third tag
  // is the one used.
  for (const auto& c : cases) EXPECT_EQ(parse_nrt_xml(c.xml).*c.field, c.want) << c.xml;

  EXPECT_EQ(parse_nrt_xml(R"(<LtcChange value="00000000"/>)").timecodeJumps, 0u);
  EXPECT_FALSE(parse_nrt_xml("<Meta name=\"Circle\" content=\"no\"/>").goodTake);
  EXPECT_FALSE(parse_nrt_xml("<Meta name=\"Circle\" content=\"0\"/>").goodTake);
  // A frame count cannot become seconds without a frame rate, so the duration stays unset.
  EXPECT_EQ(parse_nrt_xml(R"(<Duration value="2400"/>)").durationS, std::nullopt);
  // captureFps takes precedence over formatFps whenever it holds a number.
  EXPECT_EQ(parse_nrt_xml(R"(<VideoFrame captureFps="23.98p" formatFps="50i"/>)").fps, 23.98);
  EXPECT_EQ(parse_nrt_xml(R"(<Device/>)").camera, std::nullopt);
}

TEST(SonyXml, ScannerRules) {
  // The name must end where the tag name ends, so Lensx is passed over; the result is the raw
  // attribute text up to the closing bracket.
  EXPECT_EQ(find_tag("<Lensx a=\"1\"><Lens b=\"2\">", "Lens"), " b=\"2\"");
  EXPECT_FALSE(find_tag("<Lens", "Lens"));
  EXPECT_FALSE(find_tag("<Lens a=\"1\"", "Lens"));
  EXPECT_EQ(attr(" xvalue=\"x\" value=\"y\"", "value"), "x");
  EXPECT_FALSE(attr(" value=\"open", "value"));
  // A space, a tab and the closing bracket each end a tag name.
  EXPECT_EQ(each_tag("<A x=\"1\"/><A\ty=\"2\"><A>", "A").size(), 3u);
  EXPECT_EQ(parse_fps("59.94i"), 59.94);
  EXPECT_FALSE(parse_fps("1.2.3"));
  EXPECT_FALSE(parse_fps("p"));
  EXPECT_EQ(parse_nrt_xml("\xff\xfe garbage <<<< >>>").camera, std::nullopt);
}

TEST(SonyXml, FillMissingNeverReplaces) {
  ClipMeta target;
  // An empty string that is set counts as present, so the merge must leave it alone.
  target.camera = "";
  ClipMeta side = parse_nrt_xml(kSidecar);
  fill_missing(target, side);
  EXPECT_EQ(target.camera, "");
  EXPECT_EQ(target.timecode, "10:49:27:16");
  EXPECT_FALSE(target.umid && target.umid->empty());
  EXPECT_EQ(target.production, "Fennel");
}

TEST(SonyXml, SidecarLookupAndLimits) {
  test::TempDir dir;
  std::string clip = (dir / "A001C002.MXF").string();
  EXPECT_FALSE(sidecar_meta(clip));
  test::write_file(dir / "A001C002M01.XML", "<Device modelName=\"upper\"/>");
  EXPECT_EQ(sidecar_meta(clip)->camera, "upper");
  test::write_file(dir / "A001C002M01.xml", "<Device modelName=\"lower\"/>");
  EXPECT_EQ(sidecar_meta(clip)->camera, "lower");
  // Exactly 4 MiB is read; one byte more is not, and the upper-case name is not tried then.
  std::string body = "<Device modelName=\"big\"/>";
  // Padding with spaces reaches the limit exactly without changing what the parser finds.
  body.resize(kMaxSidecarBytes, ' ');
  test::write_file(dir / "A001C002M01.xml", body);
  EXPECT_EQ(sidecar_meta(clip)->camera, "big");
  test::write_file(dir / "A001C002M01.xml", body + " ");
  EXPECT_FALSE(sidecar_meta(clip));
  // The byte 0xFF cannot occur in UTF-8, so the whole sidecar is refused. The upper-case file
  // still exists here, which shows that there is no fallback to it.
  test::write_file(dir / "A001C002M01.xml", "<Device modelName=\"\xff\"/>");
  EXPECT_FALSE(sidecar_meta(clip));
}

}  // namespace
}  // namespace fc::sony_xml
