import { describe, expect, it } from "vitest";
import {
  altitudeProfile,
  clipLocation,
  coordinates,
  distanceText,
  haversine,
  locationRows,
  mapRect,
  mapSize,
  project,
  WORLD,
} from "./location";

describe("clip location", () => {
  it.each([
    ["no metadata", null, null],
    ["a track of one point falls back to gps", { gpsTrack: [[48.1, 11.5, 500]], gps: "48.1, 11.5", altitude: 500 }, "point"],
    [
      "track entries that are not 2 finite numbers are skipped",
      { gpsTrack: [[48.1, 11.5], [48.2], "x", [NaN, 1], [48.2, null], [48.3, 11.6]] },
      "track",
    ],
    ["only skipped entries and no gps", { gpsTrack: [[1], [null, 2]] }, null],
    ["gps NaN, NaN is no point", { gps: "NaN, NaN" }, null],
    ["gps Infinity is no point", { gps: "Infinity, 3" }, null],
    ["gps with three numbers", { gps: "1, 2, 3" }, null],
    ["gps with an empty number", { gps: ", 2" }, null],
    ["latitude out of range", { gps: "90.5, 2" }, null],
    ["longitude out of range", { gps: "10, -180.01" }, null],
    ["null island", { gps: "0.00000001, -0.00000005" }, null],
    ["a point close to but not at 0, 0", { gps: "0, 0.0001" }, "point"],
    ["a plain point", { gps: " -33.85678 , 151.21525 " }, "point"],
  ])("%s", (_name, meta, kind) => {
    const loc = clipLocation(meta as Record<string, unknown> | null);
    expect(loc?.kind ?? null).toBe(kind);
  });

  it("measures a track by haversine and finds its highest point", () => {
    const loc = clipLocation({
      gpsTrack: [
        [48, 11, 500],
        [48.01, 11, 520.4],
        [48.01, 11.01, Infinity],
        [48.02, 11.01, 510],
      ],
    });
    expect(loc?.kind).toBe("track");
    if (loc?.kind !== "track") return;
    const expected = haversine(48, 11, 48.01, 11) + haversine(48.01, 11, 48.01, 11.01) + haversine(48.01, 11.01, 48.02, 11.01);
    expect(loc.distance).toBeCloseTo(expected, 6);
    // a non-finite altitude counts as missing (0), so the highest is a real altitude
    expect(loc.highest).toBe(520.4);
    expect(loc.start).toEqual([48, 11, 500]);
    expect(loc.end).toEqual([48.02, 11.01, 510]);
  });

  it.each([
    // 0.01° of latitude is about 1112 m on a sphere of 6,371 km
    [0, 0, 0.01, 0, 1111.95],
    // a quarter of the equator
    [0, 0, 0, 90, 10007543.4],
  ])("haversine %f,%f → %f,%f ≈ %f m", (a, b, c, d, m) => {
    expect(Math.abs(haversine(a, b, c, d) - m) / m).toBeLessThan(0.001);
  });

  it.each([
    [
      "all altitudes 0",
      [
        [1, 1],
        [1.1, 1.1, 0],
      ],
      null,
    ],
    [
      "missing altitudes count as 0",
      [
        [1, 1, -5],
        [1.1, 1.1],
      ],
      0,
    ],
    [
      "below sea level",
      [
        [1, 1, -5],
        [1.1, 1.1, -2],
      ],
      -2,
    ],
  ])("highest: %s", (_n, track, highest) => {
    const loc = clipLocation({ gpsTrack: track });
    expect(loc?.kind === "track" ? loc.highest : "no track").toBe(highest);
  });

  it("a point keeps a finite altitude and drops a non-finite one", () => {
    expect(clipLocation({ gps: "10, 20", altitude: 1234.6 })).toEqual({ kind: "point", lat: 10, lon: 20, altitude: 1234.6 });
    expect(clipLocation({ gps: "10, 20", altitude: NaN })).toMatchObject({ altitude: null });
  });
});

describe("rows and texts", () => {
  it.each([
    [999.4, "999 m"],
    [1000, "1.0 km"],
    [9949, "9.9 km"],
    [12_600, "13 km"],
  ])("distance %f → %s", (m, text) => expect(distanceText(m)).toBe(text));

  it("writes coordinates with 5 decimals and a true minus", () => {
    expect(coordinates(-33.856784, 151.2)).toBe("−33.85678, 151.20000");
  });

  it("rows of a track and of a point", () => {
    const track = clipLocation({
      gpsTrack: [
        [47, 8, 1200],
        [47.001, 8, 1500],
      ],
    })!;
    expect(locationRows(track)).toEqual([
      ["Start", "47.00000, 8.00000"],
      ["End", "47.00100, 8.00000"],
      ["Distance", "111 m"],
      ["Highest", "1,500 m"],
    ]);
    expect(locationRows(clipLocation({ gps: "1, -2" })!)).toEqual([["Coordinates", "1.00000, −2.00000"]]);
  });

  it("draws a profile only when the altitudes span 2 m", () => {
    expect(
      altitudeProfile([
        [0, 0, 10],
        [0, 0, 11.9],
      ]),
    ).toBeNull();
    const p = altitudeProfile([
      [0, 0, 10],
      [0, 0, 12],
      [0, 0, 11],
    ])!;
    expect(p.line).toBe("M0.0 33.0 L150.0 2.0 L300.0 17.5");
  });
});

describe("map framing", () => {
  it.each([
    [0, 160],
    [175, 180],
    [308, 300],
    [311, 320],
  ])("a box of %i px gets an image %i wide", (box, width) => {
    const s = mapSize(box);
    expect(s.width).toBe(width);
    expect(s.height).toBe(Math.round((width * 168) / 308));
  });

  it("projects onto the 2^28 plane, clamping near the poles", () => {
    expect(project(0, -180)).toEqual({ x: 0, y: WORLD / 2 });
    expect(project(89.9, 0).y).toBeCloseTo(project(85.05, 0).y, 6);
    expect(project(85.05, 0).y).toBeGreaterThan(0);
  });

  const metresPerPoint = (lat: number) => (Math.cos((lat * Math.PI) / 180) * 40_075_016.686) / WORLD;

  it("frames a single point at least 1,500 m wide", () => {
    const r = mapRect(clipLocation({ gps: "60, 10" })!, 300, 164);
    expect(r.w * metresPerPoint(60)).toBeGreaterThanOrEqual(1499);
    expect(r.w / r.h).toBeCloseTo(300 / 164, 2);
    const c = project(60, 10);
    expect(Math.abs(r.x + r.w / 2 - c.x)).toBeLessThan(1);
  });

  it("frames two points 10 m apart at least 400 m wide, a long track with padding", () => {
    const near = mapRect(
      clipLocation({
        gpsTrack: [
          [45, 7],
          [45.00009, 7],
        ],
      })!,
      300,
      164,
    );
    expect(near.w * metresPerPoint(45)).toBeGreaterThan(399);
    expect(near.w * metresPerPoint(45)).toBeLessThan(401);
    const far = clipLocation({
      gpsTrack: [
        [45, 7],
        [45, 7.5],
      ],
    })!;
    const r = mapRect(far, 300, 164);
    const span = project(45, 7.5).x - project(45, 7).x;
    expect(r.w).toBe(Math.round(span * 1.36));
  });
});
