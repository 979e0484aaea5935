// What the views make of the server's content: pictures, links, notices, the release note and the
// server line. Everything here is pure so that the rules can be tested without a page.
import type { Article } from "../frame/context";
import { contentFileOrigin } from "../bridge/shell";
import type { ConfigSummary, LauncherSnapshot, NewsItem } from "../types/snapshot";

export const DEFAULT_NEWS_IMAGE = "./media/desk-close.jpg";

/** The page's own pictures, which the preview's sample news uses. */
const OWN_MEDIA = /^\.\/media\/[a-z0-9][a-z0-9-]*\.jpg$/;

/**
 * A news picture the page will show: an https address on the content file host (`fileOrigin`, the
 * origin the program names, which is the one outside origin of its content policy's `img-src`),
 * or one of the page's own backdrops. Anything else (another host or port, plain http, a script
 * address) is dropped rather than left for the content policy to break.
 */
export function allowedPicture(src: string | null | undefined, fileOrigin: string | null = contentFileOrigin()): string | null {
  if (!src) return null;
  if (OWN_MEDIA.test(src)) return src;
  let url: URL;
  try {
    url = new URL(src);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username || url.password) return null;
  return fileOrigin !== null && url.origin === fileOrigin ? url.href : null;
}

/**
 * Why a link may not leave the page, in the program's words, or null when it may: only https
 * links with a host leave, and only through the program's opener, which judges them again.
 */
export function refusedLink(href: string | null | undefined): string | null {
  let url: URL;
  try {
    url = new URL(href ?? "");
  } catch {
    return INVALID_LINK_MESSAGE;
  }
  return url.protocol === "https:" && url.hostname !== "" ? null : NOT_HTTPS_LINK_MESSAGE;
}

export const INVALID_LINK_MESSAGE = "That link is not valid.";
export const NOT_HTTPS_LINK_MESSAGE = "Only https links can be opened.";

export function shownTag(item: Pick<NewsItem, "tag">): string {
  return item.tag ?? "News";
}

/** "All", then each shown tag in the order it first occurs. */
export function newsFilterTags(news: readonly NewsItem[]): string[] {
  const tags = ["All"];
  for (const item of news) {
    const tag = shownTag(item);
    if (!tags.includes(tag)) tags.push(tag);
  }
  return tags;
}

export function filterNews(news: readonly NewsItem[], tag: string): NewsItem[] {
  return tag === "All" ? [...news] : news.filter((item) => shownTag(item) === tag);
}

/** The featured items when any is featured, else every item. */
export function campNotices(config: ConfigSummary | null): NewsItem[] {
  const news = config?.news ?? [];
  const featured = news.filter((item) => item.featured);
  return featured.length > 0 ? featured : [...news];
}

/** The offered build's notes as an article, when it has any that are not blank. */
export function releaseArticle(snapshot: LauncherSnapshot): Article | null {
  const target = snapshot.game.target;
  if (!target || target.notes.trim() === "") return null;
  return {
    id: `release-${target.version}`,
    title: `Version ${target.version}`,
    summary: null,
    body: target.notes
      .split(/\r\n|\r|\n/)
      .map((line) => line.trim())
      .filter((line) => line !== ""),
    url: null,
    image: null,
    tag: "Patch notes",
    pinned: false,
    featured: false,
    publishedAt: target.publishedAt,
  };
}

export interface ServerLine {
  label: string;
  online: boolean;
  players: number | null;
}

export function serverLine(snapshot: LauncherSnapshot): ServerLine | null {
  if (snapshot.config?.maintenance.active) return { label: "Maintenance", online: false, players: null };
  if (snapshot.sync.offline) return { label: "Not connected", online: false, players: null };
  if (snapshot.server.state === "online") {
    return { label: "Servers online", online: true, players: snapshot.server.players };
  }
  if (snapshot.server.state === "offline") return { label: "Servers offline", online: false, players: null };
  return null;
}

const LINK_ICONS: Record<string, string> = {
  discord: "ui-chat",
  forums: "ui-crew",
  vote: "can",
  store: "rw-box-open",
  hiscores: "golden-can",
  wiki: "ui-map",
  support: "rw-toolbox",
  website: "campfire",
  youtube: "ui-play",
  x: "tin-can-phone",
};

export function linkIcon(id: string): string {
  return Object.hasOwn(LINK_ICONS, id) ? LINK_ICONS[id]! : "can";
}

export const PAGE_SIZE = 5;

export function pageCount(rows: number): number {
  return Math.ceil(rows / PAGE_SIZE);
}

/** The rows of one page; a page past the end is lowered to the last one. */
export function pageRows<T>(rows: readonly T[], page: number): { page: number; rows: T[] } {
  const last = Math.max(0, pageCount(rows.length) - 1);
  const shown = Math.min(Math.max(0, page), last);
  return { page: shown, rows: rows.slice(shown * PAGE_SIZE, shown * PAGE_SIZE + PAGE_SIZE) };
}
