// Serves ui/dist on loopback the way the program's asset scheme does: the lookup order of the
// program (the path, then ".html", then "/index.html", then the start page) and the same content
// security policy on every HTML answer.
import { createServer, type Server } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";

export const DIST = resolve(import.meta.dirname, "../../dist");

/** The content file host, as the program names it to the page and in its policy. */
export const FILE_ORIGIN = "https://files.quarnelith.example";

/** The program's policy for a content file host, with no script hash: the page must need none. */
export function policyFor(fileOrigin: string): string {
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    "font-src 'self'",
    `img-src 'self' data: ${fileOrigin}`,
    "media-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "object-src 'none'",
    "frame-src 'none'",
    "form-action 'none'",
    "base-uri 'self'",
  ].join("; ");
}

export const POLICY = policyFor(FILE_ORIGIN);

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".jpg": "image/jpeg",
  ".woff2": "font/woff2",
};

async function isFile(path: string): Promise<boolean> {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

async function lookup(root: string, requested: string): Promise<string> {
  let path = decodeURIComponent(requested.split("?")[0] ?? "/");
  if (path.endsWith("/") && path.length > 1) path = path.slice(0, -1);
  if (path === "/" || path === "") path = "/index.html";
  const safe = normalize(path).replace(/^(\.\.[/\\])+/, "");
  for (const candidate of [safe, `${safe}.html`, `${safe}/index.html`]) {
    const full = join(root, candidate);
    if (full.startsWith(root) && (await isFile(full))) return full;
  }
  return join(root, "index.html");
}

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

/**
 * `artDelayMs`: how long each picture of the look (an SVG file) takes, as a first load through the
 * program's asset scheme can. `fileOrigin`: the content file host of the program's policy.
 */
export async function servePage(root: string = DIST, { artDelayMs = 0, fileOrigin = FILE_ORIGIN } = {}): Promise<PageServer> {
  const policy = policyFor(fileOrigin);
  const server: Server = createServer((request, response) => {
    // An empty page of the same origin, for tests that prepare storage before loading the page.
    if (request.url === "/__blank") {
      response.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": policy });
      response.end("<!doctype html><title>blank</title>");
      return;
    }
    void lookup(root, request.url ?? "/").then(async (file) => {
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      if (artDelayMs > 0 && type === "image/svg+xml") await new Promise((done) => setTimeout(done, artDelayMs));
      const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type === "text/html") headers["Content-Security-Policy"] = policy;
      response.writeHead(200, headers);
      response.end(await readFile(file));
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
