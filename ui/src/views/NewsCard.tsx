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

/** One notice; the whole card is the button that opens it in full. */
export function NewsCard({ ctx, item, compact = false }: { ctx: FrameContext; item: NewsItem; compact?: boolean }) {
  return (
    <button
      type="button"
      class={compact ? "news-card news-compact" : "news-card"}
      onClick={() => ctx.openArticle(item)}
    >
      <img src={allowedPicture(item.image) ?? DEFAULT_NEWS_IMAGE} alt="" draggable={false} />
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
