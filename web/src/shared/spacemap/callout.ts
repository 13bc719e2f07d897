// The still callout's frame request for a file on This Mac: the decoder the stills pipeline
// would pick for its name, at half its duration; none for a file no decoder reads.
import { decoderFor } from "../capture/clips";

export function framePreviewArgs(fullPath: string): { path: string; decoder: string; fraction: number } | null {
  const decoder = decoderFor(fullPath);
  return decoder ? { path: fullPath, decoder, fraction: 0.5 } : null;
}
