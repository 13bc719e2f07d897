// Where a clip was shot, from its metadata: a GPS track (start, end, distance, highest point) or
// a single point, and how the clip map frames it on the map plane (Web Mercator, 2^28 points a
// side, x east from longitude −180, y south from the northern edge).
import type { Meta } from "../stills/viewer";

export const WORLD = 268435456; // 2^28
export const EARTH_RADIUS_M = 6_371_000;
const EQUATOR_M = 40_075_016.686;
const MAX_LAT = 85.05;
const PAD = 1.36; // the points' box plus 18 % either side

/** [latitude, longitude, altitude in metres (0 when missing)]. */
export type TrackPoint = [number, number, number];

export type ClipLocation =
  | { kind: "track"; points: TrackPoint[]; start: TrackPoint; end: TrackPoint; distance: number; highest: number | null }
  | { kind: "point"; lat: number; lon: number; altitude: number | null };

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** Great-circle distance in metres between two latitude/longitude pairs. */
export function haversine(lat1: number, lon1: number, lat2: number, lon2: number): number {
  const rad = Math.PI / 180;
  const dLat = (lat2 - lat1) * rad;
  const dLon = (lon2 - lon1) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)));
}

const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
function parseNumber(text: string): number | null {
  const t = text.trim();
  if (!NUMBER.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

/**
 * The clip's location: a track when `gpsTrack` holds at least 2 entries that are arrays of at
 * least 2 finite numbers; else the point of `gps` ("lat, lon"), refused when out of range or at
 * 0, 0; else null. A non-finite latitude or longitude is no point, and a non-finite altitude
 * counts as missing.
 */
export function clipLocation(meta: Meta | null | undefined): ClipLocation | null {
  if (!meta) return null;
  const raw = Array.isArray(meta.gpsTrack) ? meta.gpsTrack : [];
  const points: TrackPoint[] = [];
  for (const e of raw) {
    if (!Array.isArray(e) || e.length < 2 || !finite(e[0]) || !finite(e[1])) continue;
    points.push([e[0], e[1], finite(e[2]) ? e[2] : 0]);
  }
  if (points.length >= 2) {
    let distance = 0;
    for (let i = 1; i < points.length; i++) distance += haversine(points[i - 1][0], points[i - 1][1], points[i][0], points[i][1]);
    const highest = points.some((p) => p[2] !== 0) ? Math.max(...points.map((p) => p[2])) : null;
    return { kind: "track", points, start: points[0], end: points[points.length - 1], distance, highest };
  }
  if (typeof meta.gps !== "string") return null;
  const parts = meta.gps.split(",");
  if (parts.length !== 2) return null;
  const lat = parseNumber(parts[0]);
  const lon = parseNumber(parts[1]);
  if (lat === null || lon === null) return null;
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180 || (Math.abs(lat) < 1e-7 && Math.abs(lon) < 1e-7)) return null;
  return { kind: "point", lat, lon, altitude: finite(meta.altitude) ? meta.altitude : null };
}

/** The image size for a map box of `boxWidth` CSS pixels: width a multiple of 20, at least 160. */
export function mapSize(boxWidth: number): { width: number; height: number } {
  const width = Math.max(160, Math.round((Number.isFinite(boxWidth) ? boxWidth : 0) / 20) * 20);
  return { width, height: Math.round((width * 168) / 308) };
}

const clampLat = (lat: number) => Math.max(-MAX_LAT, Math.min(MAX_LAT, lat));

/** A latitude/longitude projected onto the map plane. */
export function project(lat: number, lon: number): { x: number; y: number } {
  const s = Math.sin((clampLat(lat) * Math.PI) / 180);
  return { x: ((lon + 180) / 360) * WORLD, y: (0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * WORLD };
}

export interface MapRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The location's latitude/longitude pairs. */
export function locationPoints(loc: ClipLocation): [number, number][] {
  return loc.kind === "track" ? loc.points.map((p) => [p[0], p[1]]) : [[loc.lat, loc.lon]];
}

/** The map rectangle showing the location in an image of width × height. */
export function mapRect(loc: ClipLocation, width: number, height: number): MapRect {
  const pts = locationPoints(loc);
  const xy = pts.map(([lat, lon]) => project(lat, lon));
  const x0 = Math.min(...xy.map((p) => p.x)),
    x1 = Math.max(...xy.map((p) => p.x));
  const y0 = Math.min(...xy.map((p) => p.y)),
    y1 = Math.max(...xy.map((p) => p.y));
  const cx = (x0 + x1) / 2,
    cy = (y0 + y1) / 2;
  const meanLat = pts.reduce((s, [lat]) => s + clampLat(lat), 0) / pts.length;
  const metresPerPoint = (Math.cos((meanLat * Math.PI) / 180) * EQUATOR_M) / WORLD;
  const minSpan = (loc.kind === "track" ? 400 : 1500) / metresPerPoint;
  const a = width / height;
  const W = Math.max((x1 - x0) * PAD, (y1 - y0) * PAD * a, minSpan);
  const H = W / a;
  return { x: Math.round(cx - W / 2), y: Math.round(cy - H / 2), w: Math.round(W), h: Math.round(H) };
}

/** The identity of a map request: x:y:w:h:width:dark. */
export const requestId = (r: MapRect, width: number, dark: boolean) => `${r.x}:${r.y}:${r.w}:${r.h}:${width}:${dark ? 1 : 0}`;

/** Where a latitude/longitude falls in the image of the rectangle. */
export function placeInImage(lat: number, lon: number, r: MapRect, width: number, height: number): { x: number; y: number } {
  const p = project(lat, lon);
  return { x: ((p.x - r.x) / r.w) * width, y: ((p.y - r.y) / r.h) * height };
}

/** The SVG path of a track through the image. */
export function trackPath(points: TrackPoint[], r: MapRect, width: number, height: number): string {
  return points
    .map((p, i) => {
      const q = placeInImage(p[0], p[1], r, width, height);
      return (i === 0 ? "M" : "L") + q.x.toFixed(1) + " " + q.y.toFixed(1);
    })
    .join(" ");
}

/** The altitude profile (view box 0 0 300 34) as {line, area} paths, or null when the altitudes span under 2 m. */
export function altitudeProfile(points: TrackPoint[]): { line: string; area: string } | null {
  const alts = points.map((p) => p[2]);
  const lo = Math.min(...alts),
    hi = Math.max(...alts);
  if (!(hi - lo >= 2)) return null;
  const n = points.length;
  const xy = alts.map((a, i) => [(i / (n - 1)) * 300, 2 + 31 - ((a - lo) / (hi - lo)) * 31]);
  const line = xy.map(([x, y], i) => (i === 0 ? "M" : "L") + x.toFixed(1) + " " + y.toFixed(1)).join(" ");
  return { line, area: line + " L300 34 L0 34 Z" };
}

const thousands = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
const signed = (v: number, digits: number) => (v < 0 ? "−" : "") + Math.abs(v).toFixed(digits);

/** Latitude and longitude with 5 decimals, minus signs as "−". */
export const coordinates = (lat: number, lon: number) => `${signed(lat, 5)}, ${signed(lon, 5)}`;

/** A distance: whole metres under 1 km, else kilometres (1 decimal under 10 km). */
export function distanceText(m: number): string {
  if (m < 1000) return `${Math.round(m)} m`;
  return `${(m / 1000).toFixed(m < 10_000 ? 1 : 0)} km`;
}

/** Whole metres with thousands separators. */
export const metresText = (m: number) => `${thousands.format(Math.round(m))} m`;

/** The figure rows beside the map. */
export function locationRows(loc: ClipLocation): [string, string][] {
  if (loc.kind === "point") {
    const rows: [string, string][] = [["Coordinates", coordinates(loc.lat, loc.lon)]];
    if (loc.altitude !== null) rows.push(["Altitude", metresText(loc.altitude)]);
    return rows;
  }
  const rows: [string, string][] = [
    ["Start", coordinates(loc.start[0], loc.start[1])],
    ["End", coordinates(loc.end[0], loc.end[1])],
    ["Distance", distanceText(loc.distance)],
  ];
  if (loc.highest !== null) rows.push(["Highest", metresText(loc.highest)]);
  return rows;
}

/** The web map link for the location: "ll" the coordinates, "q" the file name (else the coordinates). */
export function mapsLink(loc: ClipLocation, name: string): string {
  const [lat, lon] = loc.kind === "track" ? [loc.start[0], loc.start[1]] : [loc.lat, loc.lon];
  const ll = `${lat.toFixed(6)},${lon.toFixed(6)}`;
  return `https://maps.apple.com/?ll=${encodeURIComponent(ll)}&q=${encodeURIComponent(name || ll)}`;
}
