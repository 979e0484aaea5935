// Prints the page's speed figures: script size, first render after navigation, and the script
// cost of one snapshot when the program pushes ten a second. Nothing here is asserted.
import { it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { brotliCompressSync, gzipSync } from "node:zlib";
import { scenarioSnapshot } from "../src/preview/sample";
import { openWithFakeBridge } from "../tests/browser/fakeBridge";
import { pageHarness } from "../tests/browser/harness";
import { DIST } from "../tests/browser/server";

const LOADS = 15;
const UPDATES = 100;

const harness = pageHarness();

const print = (line: string) => process.stdout.write(`${line}\n`);
const kb = (bytes: number) => `${(bytes / 1024).toFixed(1)} KB`;

function stats(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
  return `median ${at(0.5).toFixed(1)} ms, min ${sorted[0]!.toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms (${values.length} loads)`;
}

it("script size", () => {
  print(`machine load average (1 min): ${loadavg()[0]!.toFixed(1)} on ${cpus().length} cores`);
  const assets = join(DIST, "assets");
  print("page script and style sheet (ui/dist/assets), raw / gzip / brotli:");
  for (const name of readdirSync(assets).sort()) {
    const bytes = readFileSync(join(assets, name));
    const role = name.startsWith("index-") ? "page script" : name.startsWith("mock-") ? "preview module (outside the program only)" : "style";
    print(`  ${name}: ${kb(bytes.length)} / ${kb(gzipSync(bytes).length)} / ${kb(brotliCompressSync(bytes).length)}  ${role}`);
  }
  print("  target: page script under 150 KB before compression");
});

/** Milliseconds from navigation start to the first frame in the document. */
async function firstRender(url: string): Promise<number> {
  await harness.watched.page.goto(url);
  await harness.watched.page.waitForSelector(".launch-dock");
  return harness.watched.page.evaluate(() => (window as unknown as { __framedAt: number }).__framedAt);
}

it("first render of the frame", async () => {
  await harness.watched.page.addInitScript(() => {
    const observer = new MutationObserver(() => {
      if (document.querySelector(".launch-dock")) {
        (window as unknown as { __framedAt: number }).__framedAt = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document, { childList: true, subtree: true });
  });
  const snapshot = scenarioSnapshot("ready", Date.now());
  const inside: number[] = [];
  const responded: number[] = [];
  const loaded: number[] = [];
  for (let i = 0; i < LOADS; i += 1) {
    await openWithFakeBridge(harness.watched.page, harness.server.url, { snapshot });
    await harness.watched.page.waitForSelector(".launch-dock");
    const times = await harness.watched.page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
      return {
        framed: (window as unknown as { __framedAt: number }).__framedAt,
        responded: nav.responseEnd,
        loaded: nav.domContentLoadedEventStart,
      };
    });
    inside.push(times.framed);
    responded.push(times.responded);
    loaded.push(times.loaded);
  }
  const preview: number[] = [];
  for (let i = 0; i < LOADS; i += 1) preview.push(await firstRender(`${harness.server.url}/?scenario=ready`));
  print("first render of the frame after navigation start (headless chromium, loopback):");
  print(`  inside the program (bridge answers at once): ${stats(inside)}`);
  print(`    of which the document had arrived by ${stats(responded)}`);
  print(`    and the page script had run by ${stats(loaded)}`);
  print(`  preview (loads the preview module first):   ${stats(preview)}`);
  print("  target: within 100 ms");
});

it("script cost of a snapshot pushed ten times a second", async () => {
  const base = scenarioSnapshot("downloading", Date.now());
  base.rev = 10;
  await openWithFakeBridge(harness.watched.page, harness.server.url, { snapshot: base });
  await harness.watched.page.waitForSelector(".launch-dock");
  const cdp = await harness.watched.page.context().newCDPSession(harness.watched.page);
  await cdp.send("Performance.enable");
  const scriptSeconds = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "ScriptDuration")?.value ?? 0;
  };
  // The same loop twice: once delivering each snapshot, once only making it, so that the
  // bench's own work (cloning the document, the timers) can be taken out of the figure.
  const run = async (deliver: boolean) => {
    const before = await scriptSeconds();
    const costs = await harness.watched.page.evaluate(
      async ({ snapshot, updates, deliver, offset }) => {
        const costs: number[] = [];
        for (let i = 1; i <= updates; i += 1) {
          const next = structuredClone(snapshot);
          next.rev = snapshot.rev + offset + i;
          const progress = next.task!.progress;
          progress.downloadDone = Math.min(progress.downloadTotal, progress.downloadDone + i * 400_000);
          progress.fraction = Math.min(1, (progress.fraction ?? 0) + i / 1000);
          progress.speedBps = 40_000_000 + (i % 7) * 100_000;
          progress.etaSecs = 30 - i * 0.1;
          const start = performance.now();
          if (deliver) window.__push(next);
          // Let the renderer run its queued work before the clock stops (a message, unlike a
          // timer, is not clamped to 4 ms).
          await new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = resolve;
            channel.port2.postMessage(null);
          });
          costs.push(performance.now() - start);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        return costs;
      },
      { snapshot: base, updates: UPDATES, deliver, offset: deliver ? UPDATES : 0 },
    );
    return { costs, seconds: (await scriptSeconds()) - before };
  };
  const idle = await run(false);
  const pushed = await run(true);
  const sorted = [...pushed.costs].sort((a, b) => a - b);
  print(`per update, ${UPDATES} snapshots at 10 per second:`);
  const perUpdate = (seconds: number) => ((seconds * 1000) / UPDATES).toFixed(3);
  print(`  script time by the browser's own count: ${perUpdate(pushed.seconds - idle.seconds)} ms per update for the page`);
  print(`    (${perUpdate(pushed.seconds)} ms with the bench's own cloning and timers, ${perUpdate(idle.seconds)} ms for those alone)`);
  print(`  push to rendered, measured in the page: median ${sorted[Math.floor(UPDATES / 2)]!.toFixed(2)} ms, p90 ${sorted[Math.floor(UPDATES * 0.9)]!.toFixed(2)} ms`);
  print("  target: under 2 ms of script work per update");
});
