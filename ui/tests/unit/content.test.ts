import { describe, expect, it } from "vitest";
import { buildDiagnosticsText, retryFor } from "../../src/dialogs/diagnostics";
import { scenarioSnapshot } from "../../src/preview/sample";
import type { NewsItem, SnapshotError } from "../../src/types/snapshot";
import {
  allowedPicture,
  campNotices,
  filterNews,
  linkIcon,
  newsFilterTags,
  pageRows,
  refusedLink,
  releaseArticle,
  serverLine,
} from "../../src/views/content";

const NOW = Date.UTC(2026, 10, 3, 12);

function item(id: string, tag: string | null, featured = false): NewsItem {
  return { id, title: id, summary: null, body: [], url: null, image: null, tag, pinned: false, featured, publishedAt: null };
}

describe("pictures and links from the server", () => {
  it.each([
    ["https://files.quarnelith.example/news/a.jpg", "https://files.quarnelith.example/news/a.jpg"],
    ["https://FILES.quarnelith.example/a.jpg", "https://files.quarnelith.example/a.jpg"],
    ["./media/desk-dusk.jpg", "./media/desk-dusk.jpg"],
    ["http://files.quarnelith.example/a.jpg", null],
    ["https://files.quarnelith.example.evil.test/a.jpg", null],
    ["https://user:pw@files.quarnelith.example/a.jpg", null],
    ["https://tracker.example/pixel.gif", null],
    ["javascript:alert(1)", null],
    ["data:image/svg+xml,<svg/>", null],
    ["./media/../kit/kit.css", null],
    ["//files.quarnelith.example/a.jpg", null],
    ["", null],
    [null, null],
  ])("picture %s gives %s", (src, shown) => {
    expect(allowedPicture(src, "https://files.quarnelith.example")).toBe(shown);
  });

  // The file host is the origin the program names, port and all; with none, only own pictures.
  it.each([
    ["https://localhost:8443/news/a.jpg", "https://localhost:8443", "https://localhost:8443/news/a.jpg"],
    ["https://localhost/news/a.jpg", "https://localhost:8443", null],
    ["https://localhost:9443/news/a.jpg", "https://localhost:8443", null],
    ["https://files.quarnelith.example/news/a.jpg", "https://localhost:8443", null],
    ["https://files.quarnelith.example/news/a.jpg", null, null],
    ["./media/desk.jpg", null, "./media/desk.jpg"],
  ])("picture %s with the file host %s gives %s", (src, origin, shown) => {
    expect(allowedPicture(src, origin)).toBe(shown);
  });

  it.each([
    ["https://quarnelith.example/news", null],
    ["HTTPS://quarnelith.example/", null],
    ["http://quarnelith.example/", "Only https links can be opened."],
    ["javascript:alert(1)", "Only https links can be opened."],
    ["file:///etc/passwd", "Only https links can be opened."],
    ["https://", "That link is not valid."],
    ["not a url", "That link is not valid."],
    ["", "That link is not valid."],
  ])("link %s refused with: %s", (href, message) => {
    expect(refusedLink(href)).toBe(message);
  });

  it("link stickers by id, any other id the can", () => {
    expect(["discord", "x", "website", "vote", "toString", "fan-art"].map(linkIcon)).toEqual([
      "ui-chat",
      "tin-can-phone",
      "campfire",
      "can",
      "can",
      "can",
    ]);
  });
});

describe("news", () => {
  const news = [item("a", "Update"), item("b", null), item("c", "Update"), item("d", "Community")];

  it("filter tags in order of first use, the untagged as News", () => {
    expect(newsFilterTags(news)).toEqual(["All", "Update", "News", "Community"]);
    expect(newsFilterTags([])).toEqual(["All"]);
    expect(filterNews(news, "News").map((n) => n.id)).toEqual(["b"]);
    expect(filterNews(news, "All")).toHaveLength(4);
    expect(filterNews(news, "Gone")).toEqual([]);
  });

  it("camp notices are the featured ones, else all", () => {
    const config = scenarioSnapshot("ready", NOW).config!;
    expect(campNotices({ ...config, news }).map((n) => n.id)).toEqual(["a", "b", "c", "d"]);
    expect(campNotices({ ...config, news: [item("a", null), item("b", null, true)] }).map((n) => n.id)).toEqual(["b"]);
    expect(campNotices(null)).toEqual([]);
  });
});

describe("the release note", () => {
  it("splits the notes into trimmed lines and drops blank ones", () => {
    const s = scenarioSnapshot("ready", NOW);
    s.game.target!.notes = "  First line \r\n\n\tSecond\rThird  \n";
    expect(releaseArticle(s)).toMatchObject({
      id: "release-0.14.3",
      title: "Version 0.14.3",
      body: ["First line", "Second", "Third"],
      tag: "Patch notes",
      url: null,
      image: null,
      publishedAt: "2026-10-30T10:00:00Z",
    });
    s.game.target!.notes = " \n \n";
    expect(releaseArticle(s)).toBeNull();
    s.game.target = null;
    expect(releaseArticle(s)).toBeNull();
  });
});

describe("the server line", () => {
  it.each([
    ["maintenance", { label: "Maintenance", online: false, players: null }],
    ["offline", { label: "Not connected", online: false, players: null }],
    ["ready", { label: "Servers online", online: true, players: 1284 }],
    ["empty", null],
  ] as const)("%s", (key, line) => {
    expect(serverLine(scenarioSnapshot(key, NOW))).toEqual(line);
  });

  it("a known offline server, and unknown states", () => {
    const s = scenarioSnapshot("ready", NOW);
    s.server = { state: "offline", players: 7, updatedAt: null };
    expect(serverLine(s)).toEqual({ label: "Servers offline", online: false, players: null });
    s.server.state = "unknown";
    expect(serverLine(s)).toBeNull();
  });
});

describe("pages of a list", () => {
  const rows = [1, 2, 3, 4, 5, 6];
  it.each([
    [0, 0, [1, 2, 3, 4, 5]],
    [1, 1, [6]],
    [4, 1, [6]],
    [-1, 0, [1, 2, 3, 4, 5]],
  ])("page %i shows page %i", (asked, shown, expected) => {
    expect(pageRows(rows, asked)).toEqual({ page: shown, rows: expected });
  });

  it("an empty list is one empty page", () => {
    expect(pageRows([], 3)).toEqual({ page: 0, rows: [] });
  });
});

describe("diagnostics", () => {
  const error: SnapshotError = {
    id: 3,
    kind: "offline",
    code: "offline",
    message: "Can't reach the Quarnelith servers.",
    details: "line one\nline two",
    action: "update",
    retryable: true,
    at: NOW,
  };
  const snapshot = scenarioSnapshot("ready", NOW);

  it("the report's lines, the details last; without details four lines", () => {
    expect(buildDiagnosticsText(error, snapshot).split("\n")).toEqual([
      "offline: Can't reach the Quarnelith servers.",
      "Action: update / Kind: offline",
      "Launcher 1.3.0 / linux-x86_64 / live",
      "Time: 2026-11-03T12:00:00.000Z",
      "line one",
      "line two",
    ]);
    expect(buildDiagnosticsText({ ...error, details: "" }, snapshot).split("\n")).toHaveLength(4);
  });

  it.each([
    ["install", true, "Retry download"],
    ["update", true, "Retry download"],
    ["repair", true, "Retry repair"],
    ["game", true, null],
    ["update", false, null],
  ] as const)("%s retryable %s offers %s", (action, retryable, label) => {
    expect(retryFor({ ...error, action, retryable })?.label ?? null).toBe(label);
  });
});
