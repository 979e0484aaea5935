import type { FrameProps } from "../frame/context";
import { PageHeading } from "./PageHeading";
import { filterNews, newsFilterTags } from "./content";
import { NewsCard } from "./NewsCard";

/** The news list with its tag filter. */
export function NewsView({ ctx }: FrameProps) {
  const news = ctx.snapshot.config?.news ?? [];
  const shown = filterNews(news, ctx.newsTag);
  return (
    <section class="page-section" aria-labelledby="news-heading">
      <PageHeading id="news-heading" eyebrow="FRESH FROM THE STREETS" title="THE NOTICEBOARD" sticker="newspaper-stack" size={56} />
      <div class="filter-chips" role="group" aria-label="Filter news">
        {newsFilterTags(news).map((tag) => {
          const active = tag === ctx.newsTag;
          return (
            <button
              key={tag}
              type="button"
              class={active ? "chip active" : "chip"}
              aria-pressed={active}
              onClick={() => ctx.setNewsTag(tag)}
            >
              {tag}
            </button>
          );
        })}
      </div>
      {news.length === 0 ? (
        <p class="news-empty">Nothing pinned up just yet.</p>
      ) : (
        <div class="news-grid">
          {shown.map((item) => (
            <NewsCard key={item.id} ctx={ctx} item={item} />
          ))}
        </div>
      )}
      <p class="news-count">{`${shown.length} notices / You're all caught up`}</p>
    </section>
  );
}
