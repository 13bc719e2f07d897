// What the window can ask of the desktop. A window without a file chooser (the headless shell,
// or a machine without a display) answers every save dialog as dismissed, and one without an
// opener shows nothing: the pages then say so in one sentence, naming the path concerned, so
// nothing fails silently.
import { invoke } from "./ipc";

export interface FileAccess {
  chooser: boolean;
  opener: boolean;
  folder: string | null;
}

let asked: Promise<FileAccess> | null = null;

/** The shell's answer, asked once; a shell that cannot tell counts as having both. */
export function fileAccess(): Promise<FileAccess> {
  asked ??= invoke<Partial<FileAccess> | null>("plugin:app|file_access").then(
    (a) => ({ chooser: a?.chooser !== false, opener: a?.opener !== false, folder: typeof a?.folder === "string" ? a.folder : null }),
    () => ({ chooser: true, opener: true, folder: null }),
  );
  return asked;
}

/** Forgets the answer (tests). */
export function resetFileAccess(): void {
  asked = null;
}

const join = (folder: string | null, name: string) => (folder ? `${folder.replace(/\/+$/, "")}/${name}` : name);

/** The sentence for a save the window could not ask about: where the file would have gone. */
export function noChooserText(access: FileAccess, defaultName: string): string {
  return `This window has no file chooser, so nothing was saved; it would be saved as ${join(access.folder, defaultName)}.`;
}

/** The sentence for a file or folder the window cannot open or show. */
export function noOpenerText(path: string): string {
  return `This window cannot open files or folders; the file is at ${path}.`;
}

/** A save dialog's answer made loud: a dismissal in a window without a chooser raises the sentence. */
export async function chosenOrExplained(path: string | null, defaultName: string): Promise<string | null> {
  if (path) return path;
  const access = await fileAccess();
  if (!access.chooser) throw new Error(noChooserText(access, defaultName));
  return null;
}

/** After an open or reveal the shell took: raises the sentence when nothing could be shown. */
export async function openedOrExplained(path: string): Promise<void> {
  if (!(await fileAccess()).opener) throw new Error(noOpenerText(path));
}
