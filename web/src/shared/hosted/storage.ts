// File storage: uploads with a content type and an overwrite flag, whole downloads, signed
// addresses with a lifetime in seconds, public addresses of public buckets, removal and listing.
import { hosted } from "./client";
import { toHostedError } from "./errors";

export async function uploadObject(
  bucket: string,
  path: string,
  body: Blob | ArrayBuffer | Uint8Array | string,
  opts: { contentType: string; upsert: boolean },
): Promise<void> {
  const { error } = await hosted()
    .storage.from(bucket)
    .upload(path, body as never, { contentType: opts.contentType, upsert: opts.upsert });
  if (error) throw toHostedError(error);
}

export async function downloadObject(bucket: string, path: string): Promise<Uint8Array> {
  const { data, error } = await hosted().storage.from(bucket).download(path);
  if (error) throw toHostedError(error);
  return new Uint8Array(await data.arrayBuffer());
}

export async function signedUrl(bucket: string, path: string, expiresInSeconds: number): Promise<string> {
  const { data, error } = await hosted().storage.from(bucket).createSignedUrl(path, expiresInSeconds);
  if (error) throw toHostedError(error);
  return data.signedUrl;
}

/** Signed addresses of many objects; an object that cannot be signed maps to null. */
export async function signedUrls(bucket: string, paths: string[], expiresInSeconds: number): Promise<Map<string, string | null>> {
  if (paths.length === 0) return new Map();
  const { data, error } = await hosted().storage.from(bucket).createSignedUrls(paths, expiresInSeconds);
  if (error) throw toHostedError(error);
  return new Map(data.map((d) => [d.path ?? "", d.error ? null : d.signedUrl]));
}

export function publicUrl(bucket: string, path: string): string {
  return hosted().storage.from(bucket).getPublicUrl(path).data.publicUrl;
}

export async function removeObjects(bucket: string, paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  const { error } = await hosted().storage.from(bucket).remove(paths);
  if (error) throw toHostedError(error);
}

export async function listObjects(
  bucket: string,
  prefix: string,
  limit = 100,
  offset = 0,
): Promise<{ name: string; size: number | null }[]> {
  const { data, error } = await hosted().storage.from(bucket).list(prefix, { limit, offset });
  if (error) throw toHostedError(error);
  return data.map((o) => ({ name: o.name, size: typeof o.metadata?.size === "number" ? o.metadata.size : null }));
}
