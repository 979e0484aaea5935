import { useState } from "preact/hooks";
import { formatShortDate } from "../format/format";
import { Arrow } from "../frame/components";
import type { FrameContext } from "../frame/context";
import type { NewsItem } from "../types/snapshot";
import { allowedPicture, DEFAULT_NEWS_IMAGE, shownTag } from "./content";

export function NewsMeta({ item }: { item: Pick<NewsItem, "tag" | "publishedAt"> }) {
  return (
    <span class="news-meta">
      <span>{shownTag(item)}</span>
      <span>{formatShortDate(item.publishedAt)}</span>
    </span>
  );
}

/**
 * A news picture that leaves the page once it fails to load: a missing or broken file would
 * otherwise stand in its place as the web view's broken-picture box.
 */
export function NewsPicture({ src, className }: { src: string; className?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (failed === src) return null;
  return <img class={className} src={src} alt="" draggable={false} onError={() => setFailed(src)} />;
}

/** One notice; the whole card is the button that opens it in full. */
export function NewsCard({ ctx, item, compact = false }: { ctx: FrameContext; item: NewsItem; compact?: boolean }) {
  return (
    <button
      type="button"
      class={compact ? "news-card news-compact" : "news-card"}
      onClick={() => ctx.openArticle(item)}
    >
      <NewsPicture src={allowedPicture(item.image) ?? DEFAULT_NEWS_IMAGE} />
      <span class="news-body">
        <NewsMeta item={item} />
        <strong>{item.title}</strong>
        {!compact && item.summary ? <span class="news-summary">{item.summary}</span> : null}
        <span class="read-more">
          Read the notice <Arrow />
        </span>
      </span>
    </button>
  );
}
