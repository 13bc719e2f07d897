// Reading a whole file as bytes: the agent answers `read_binary_file` as raw bytes (at most
// 256 MiB), which arrive here as an ArrayBuffer.
import { base64Of, invoke } from "./ipc";
import { openedOrExplained } from "./access";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export async function readBinaryFile(path: string, call: Invoke = (cmd, args) => invoke(cmd, args ?? {})): Promise<ArrayBuffer> {
  const answer = await call<unknown>("read_binary_file", { path });
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) return answer.buffer.slice(answer.byteOffset, answer.byteOffset + answer.byteLength) as ArrayBuffer;
  throw new Error("read_binary_file did not answer bytes.");
}

/**
 * Shows files or folders in the file manager; rejects with the shell's error, or with the
 * sentence naming the path when the window has no file manager to show it in.
 */
export async function revealItems(paths: string | readonly string[]): Promise<void> {
  const list = typeof paths === "string" ? [paths] : [...paths];
  await invoke<void>("plugin:opener|reveal_item_in_dir", { paths: list });
  if (list[0]) await openedOrExplained(list[0]);
}

export { base64Of };

/**
 * Writes bytes to a file through the agent's path policy; they cross as one base64 text. With a
 * `volume` (the `stat_file` token taken at the start of the flow) the agent writes only while the
 * path still lies on that volume.
 */
export function writeBinaryFile(
  path: string,
  bytes: Uint8Array,
  call: Invoke = (cmd, args) => invoke(cmd, args ?? {}),
  volume: string | null = null,
): Promise<void> {
  return call<void>(
    "write_binary_file",
    volume === null ? { path, contents: base64Of(bytes) } : { path, contents: base64Of(bytes), volume },
  );
}
