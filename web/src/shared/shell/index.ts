export { invoke, listen, emit, emitTo, currentWindowLabel, type EventHandler } from "./ipc";
export { errorText } from "./errorText";
export { volumesRoot, isOnAVolume } from "./volumes";
export { base64Of, readBinaryFile, revealItems, writeBinaryFile } from "./files";
export { chosenOrExplained, fileAccess, noChooserText, noOpenerText, openedOrExplained, type FileAccess } from "./access";
