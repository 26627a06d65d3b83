// Builds dist/ when it is missing or older than the sources, so the browser tests always see current code.
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { execSync } from "node:child_process";

const root = new URL("..", import.meta.url).pathname;

function newest(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return readdirSync(path).reduce((m, name) => Math.max(m, newest(join(path, name))), st.mtimeMs);
}

const dist = join(root, "dist", "index.html");
const sources = ["src", "index.html", "vite.config.ts", "package-lock.json"].map((p) => join(root, p));
const stale = !existsSync(dist) || Math.max(...sources.map(newest)) > statSync(dist).mtimeMs;
if (stale) {
  execSync("npm run build", { cwd: root, stdio: "inherit" });
}
