// The scanner's camera reader: a video stream read by jsQR over the part of the frame that is
// visible on screen, at most 30 reads a second, and a second reader: the built-in barcode
// detector where the web view has one, else the bundled WebAssembly reader.
import jsQR from "jsqr";
import wasmUrl from "zxing-wasm/reader/zxing_reader.wasm?url";
import { wasmReader, type WasmReader } from "./wasmReader";

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

const MAX_SIDE = 2560;

/** The visible rectangle of a video shown scaled to cover its box, centred, at most the video's size. */
export function visibleRegion(videoW: number, videoH: number, boxW: number, boxH: number): Region {
  if (videoW <= 0 || videoH <= 0) return { x: 0, y: 0, width: 0, height: 0 };
  if (boxW <= 0 || boxH <= 0) return { x: 0, y: 0, width: videoW, height: videoH };
  const scale = Math.max(boxW / videoW, boxH / videoH);
  const width = Math.min(videoW, boxW / scale);
  const height = Math.min(videoH, boxH / scale);
  return { x: (videoW - width) / 2, y: (videoH - height) / 2, width, height };
}

/** The size a region is drawn at for reading: its longer side at most 2,560 pixels. */
export function readSize(r: Region): { width: number; height: number } {
  const k = Math.min(1, MAX_SIDE / Math.max(r.width, r.height, 1));
  return { width: Math.max(1, Math.round(r.width * k)), height: Math.max(1, Math.round(r.height * k)) };
}

interface DetectorLike {
  detect(source: CanvasImageSource): Promise<{ rawValue: string; cornerPoints: { x: number; y: number }[] }[]>;
}
interface DetectorClass {
  new (o: { formats: string[] }): DetectorLike;
  getSupportedFormats(): Promise<string[]>;
}

const FORMATS = ["qr_code", "code_128", "code_39", "upc_a", "upc_e", "ean_8", "ean_13", "itf", "data_matrix"];

export interface CameraReader {
  stop(): void;
}

/** The corners of a code read, in video coordinates, clockwise from the top left. */
export type Corners = { x: number; y: number }[];

/**
 * Reads codes from a playing video until stopped: `onCode` hears each value read with its
 * corners in the video; `onFrame` each time a live frame arrived.
 */
export function startReading(
  video: HTMLVideoElement,
  onCode: (value: string, corners: Corners) => void,
  onFrame: () => void,
): CameraReader {
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  let stopped = false;
  let lastTime = -1;
  const region = () => visibleRegion(video.videoWidth, video.videoHeight, video.clientWidth, video.clientHeight);
  // From the read canvas (the region at its read size) back to the video.
  const toVideo = (r: Region, size: { width: number; height: number }, pts: { x: number; y: number }[]): Corners =>
    pts.map((p) => ({ x: r.x + (p.x * r.width) / size.width, y: r.y + (p.y * r.height) / size.height }));
  const tick = () => {
    if (stopped || !ctx) return;
    if (video.readyState >= 2 && video.videoWidth > 0) {
      if (video.currentTime !== lastTime) {
        lastTime = video.currentTime;
        onFrame();
      }
      const r = region();
      const size = readSize(r);
      canvas.width = size.width;
      canvas.height = size.height;
      ctx.drawImage(video, r.x, r.y, r.width, r.height, 0, 0, size.width, size.height);
      const img = ctx.getImageData(0, 0, size.width, size.height);
      const hit = jsQR(img.data, size.width, size.height, { inversionAttempts: "dontInvert" });
      if (hit?.data) {
        const l = hit.location;
        onCode(hit.data, toVideo(r, size, [l.topLeftCorner, l.topRightCorner, l.bottomRightCorner, l.bottomLeftCorner]));
      }
    }
  };
  const timer = setInterval(tick, 34);

  // The second reader: the built-in detector, polled every 80 ms, given up after six failures;
  // without one that reads QR codes, the WebAssembly reader every 140 ms, one read in flight.
  let poll: ReturnType<typeof setInterval> | null = null;
  const startWasm = () => {
    if (stopped) return;
    const reader = sharedWasmReader();
    const wasmCanvas = document.createElement("canvas");
    const wctx = wasmCanvas.getContext("2d", { willReadFrequently: true });
    let busy = false;
    poll = setInterval(() => {
      if (busy || !wctx || video.readyState < 2 || video.videoWidth === 0) return;
      const r = region();
      const size = readSize(r);
      wasmCanvas.width = size.width;
      wasmCanvas.height = size.height;
      wctx.drawImage(video, r.x, r.y, r.width, r.height, 0, 0, size.width, size.height);
      busy = true;
      reader
        .read(wctx.getImageData(0, 0, size.width, size.height))
        .then(
          (code) => {
            if (code && !stopped) onCode(code.value, toVideo(r, size, code.corners));
          },
          () => {},
        )
        .finally(() => {
          busy = false;
        });
    }, 140);
  };
  const Detector = (globalThis as { BarcodeDetector?: DetectorClass }).BarcodeDetector;
  if (!Detector) startWasm();
  else {
    void Detector.getSupportedFormats().then(
      (formats) => {
        if (stopped) return;
        if (!formats.includes("qr_code")) return startWasm();
        const det = new Detector({ formats: FORMATS.filter((f) => formats.includes(f)) });
        let failures = 0;
        let busy = false;
        poll = setInterval(() => {
          if (busy || video.readyState < 2) return;
          busy = true;
          det
            .detect(video)
            .then(
              (found) => {
                for (const f of found) if (f.rawValue && f.cornerPoints.length === 4) onCode(f.rawValue, f.cornerPoints as Corners);
              },
              () => {
                failures += 1;
                if (failures >= 6 && poll) clearInterval(poll);
              },
            )
            .finally(() => {
              busy = false;
            });
        }, 80);
      },
      () => startWasm(),
    );
  }
  return {
    stop() {
      stopped = true;
      clearInterval(timer);
      if (poll) clearInterval(poll);
    },
  };
}

let shared: WasmReader | null = null;
/** The one WebAssembly reader of the page, made on first use. */
function sharedWasmReader(): WasmReader {
  return (shared ??= wasmReader(wasmUrl));
}

/** Asks a running camera for 3,840 x 2,160 and then for continuous focus; a refusal keeps its settings. */
export async function askForDetail(track: MediaStreamTrack): Promise<void> {
  await track.applyConstraints({ width: { ideal: 3840 }, height: { ideal: 2160 } }).catch(() => {});
  await track.applyConstraints({ advanced: [{ focusMode: "continuous" } as MediaTrackConstraintSet] }).catch(() => {});
}

/** The short tone of an added drive: 1,200 Hz for 80 ms, fading over its last 30 %. */
export function playTone(): void {
  try {
    const ac = new AudioContext();
    const osc = ac.createOscillator();
    const gain = ac.createGain();
    osc.frequency.value = 1200;
    gain.gain.setValueAtTime(0.4, ac.currentTime);
    gain.gain.setValueAtTime(0.4, ac.currentTime + 0.056);
    gain.gain.linearRampToValueAtTime(0, ac.currentTime + 0.08);
    osc.connect(gain).connect(ac.destination);
    osc.start();
    osc.stop(ac.currentTime + 0.08);
    osc.onended = () => void ac.close();
  } catch {
    // no audio output
  }
}
