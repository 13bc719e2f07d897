#pragma once
// Small clips made with ffmpeg's test sources the first time a test asks for them, kept in
// one temporary folder for the life of the test binary.
#include <string>

namespace fc::test {

// The absolute path of a generated clip: "h264.mp4" (320x240, 24 fps, 2 s, a key frame every
// 12 frames), "rot90.mp4" (the same with a 90-degree rotation), "sar2.mp4" (SAR 2:1),
// "sar43.mov" (SAR 4:3, 24000/1001 fps, timecode, location, make and model tags),
// "prores.mov", "prores.mxf" (ProRes 4:2:2 10-bit, timecode), "h264.mxf" (timecode),
// "hevc8.mp4", "hevc10.mp4", "audio2.mov" (video and two stereo audio streams),
// "still.png" (96x64), "still.jpg" (80x60), "still.tif" (64x48),
// "audio.m4a" (audio only), "short03.mp4" (0.3 s), "truncated.mp4" (its first 4 KiB).
// Fails the calling test (and answers "") when ffmpeg cannot make it.
std::string clip(const std::string& name);

// The folder the clips are made in.
std::string clips_dir();

// Writes an executable shell script ("#!/bin/sh", then `body`), creating its folders.
void write_script(const std::string& path, const std::string& body);

// Bytes of a file ("" when unreadable).
std::string slurp_file(const std::string& path);

}  // namespace fc::test
