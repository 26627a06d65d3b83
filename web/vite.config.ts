import { defineConfig } from "vite";

// Fonts keep a short, readable base name: the embedded asset table lists them by path.
function assetName(info: { names?: string[]; name?: string }): string {
  const name = info.names?.[0] ?? info.name ?? "";
  if (/montserrat-latin-ext-/.test(name)) return "assets/montserrat-latin-ext-[hash][extname]";
  if (/montserrat-latin-/.test(name)) return "assets/montserrat-latin-[hash][extname]";
  if (name.endsWith(".css")) return "assets/index-[hash][extname]";
  return "assets/[name]-[hash][extname]";
}

export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: assetName,
      },
    },
  },
});
