import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { plexFontsPlugin } from "../scripts/plex-fonts.mjs";

// Two pages, one per window: the popover ("index") and the library window ("library").
// Assets are addressed relative to the page so that the shell can serve them under any
// prefix (the headless backend puts a per-window secret in front of every path).
export default defineConfig({
  base: "./",
  // plexFontsPlugin: the drive report PDFs' IBM Plex subsets as "virtual:plex-fonts".
  plugins: [react(), plexFontsPlugin()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(__dirname, "index.html"),
        library: resolve(__dirname, "library.html"),
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
