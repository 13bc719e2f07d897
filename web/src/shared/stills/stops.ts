// The stop flags and stop epoch shared by every cloud stills run of a page. Stop-all stops the
// running upload, makes queued uploads made before it start cancelled, and stops all downloads.
export const stops = { upload: false, download: false, epoch: 0 };

export function stopAll(): void {
  stops.upload = true;
  stops.epoch++;
  stops.download = true;
}

export function stopDownloads(): void {
  stops.download = true;
}
