// Prints how long the built interface takes to show and scroll large folders
// in headless Chromium, with a stand-in shell that answers at once. Figures
// only: nothing here passes or fails.
//
//   npm run bench            (sizes 1000, 5000, 20000, 100000)
//   npm run bench -- 50000   (chosen sizes)
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { execSync } from "node:child_process";
import { chromium } from "playwright-core";

const root = new URL("..", import.meta.url).pathname;
const dist = join(root, "dist");
execSync("node scripts/ensure-build.mjs", { cwd: root, stdio: "inherit" });

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 5000, 20000, 100000);

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
const server = createServer((req, res) => {
  let file = normalize(join(dist, decodeURIComponent(new URL(req.url, "http://x").pathname)));
  try {
    if (!file.startsWith(dist) || !statSync(file).isFile()) file = join(dist, "index.html");
  } catch {
    file = join(dist, "index.html");
  }
  res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const profile = mkdtempSync(join(tmpdir(), "vantorel-web-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  viewport: { width: 1180, height: 760 },
});

function fakeShell(count) {
  const session = {
    connected: true, username: "bench@example.test", org: "Banc", webdavUrl: "https://dav.example.test",
    appUrl: "https://app.example.test", deviceName: "Banc", syncRoot: "/tmp/banc", syncZone: "/Zone", notifications: true,
  };
  const entries = Array.from({ length: count }, (_, i) => ({
    path: `/Zone/fichier-${i}.pdf`, name: `fichier-${i}.pdf`, isDir: false, size: i * 100, lastModified: 1_700_000_000 + i,
  }));
  const answers = {
    get_session: session,
    list_zones: [{ path: "/Zone", name: "Zone", writable: true, serverWritable: true, forced: false, allow: "PUT" }],
    get_sync_status: { phase: "idle", message: null, lastSync: null },
    list_dir: entries,
  };
  let id = 0;
  window.webkit = {
    messageHandlers: {
      vantorel: {
        postMessage: async ({ cmd }) =>
          JSON.stringify(cmd === "event.listen" ? { ok: ++id } : { ok: cmd in answers ? answers[cmd] : null }),
      },
    },
  };
}

console.log("entrées | affichage (ms) | défilement jusqu'en bas (ms) | lignes dans le DOM | image, médiane / pire (ms)");
for (const count of sizes) {
  const page = await context.newPage();
  await page.addInitScript(fakeShell, count);
  await page.goto(url);
  await page.locator(".zone-card").waitFor();
  const shown = await page.evaluate(async () => {
    const start = performance.now();
    document.querySelector(".zone-card").click();
    while (!document.querySelector(".table-row")) await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  });
  const scrolled = await page.evaluate(async (last) => {
    const content = document.querySelector(".content");
    const start = performance.now();
    content.scrollTop = content.scrollHeight;
    while (![...document.querySelectorAll(".table-row .name")].some((n) => n.textContent === last)) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    return performance.now() - start;
  }, `fichier-${count - 1}.pdf`);
  const rows = await page.locator(".table-row").count();
  // From the top to the end in 200 even steps, one an animation frame: each frame draws rows
  // it has never drawn.
  const frames = await page.evaluate(async (steps) => {
    const content = document.querySelector(".content");
    content.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    const end = content.scrollHeight - content.clientHeight;
    const lengths = [];
    let last = performance.now();
    for (let step = 1; step <= steps; step++) {
      content.scrollTop = Math.round((end * step) / steps);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      lengths.push(now - last);
      last = now;
    }
    return lengths.sort((a, b) => a - b);
  }, 200);
  const frame = `${frames[frames.length >> 1].toFixed(1)} / ${frames[frames.length - 1].toFixed(1)}`;
  console.log(
    `${String(count).padStart(7)} | ${shown.toFixed(1).padStart(14)} | ${scrolled.toFixed(1).padStart(28)} | ${String(rows).padStart(18)} | ${frame}`,
  );
  await page.close();
}

await context.close();
rmSync(profile, { recursive: true, force: true });
server.close();
